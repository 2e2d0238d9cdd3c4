// An agent's tool server on the real engine: a test agent speaks MCP to `tolvo sandbox-mcp
// --desktop` started with its session in VRISK_SESSION_ID, against a running `tolvo serve` and
// the stand-in sandbox image; and files put into and read out of a box by the manager itself.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <random>

#include <nlohmann/json.hpp>

#include "internal/sandbox/files.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "tests/docker/docker_testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string fresh_session() {
  std::random_device rd;
  return fmt::format("sbxtest-{:08x}-{:04x}", rd(), rd() & 0xffff);
}

Result<std::string> docker(std::vector<std::string> args) {
  proc::Spec spec;
  spec.argv = {testing::docker::env_or("TOLVO_TEST_DOCKER_BIN") + "/docker"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = TRY(proc::run(Context::background().with_timeout(60s), spec));
  if (!r.exit.ok()) return fail("docker: " + r.err);
  return r.out;
}

// The width and height of a baseline or progressive JPEG; {0, 0} when it is none.
std::pair<int, int> jpeg_size(const std::string& b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8) return {};
  size_t i = 2;
  auto at = [&](size_t k) { return static_cast<unsigned char>(b[k]); };
  while (i + 9 < b.size()) {
    if (at(i) != 0xFF) return {};
    unsigned char m = at(i + 1);
    size_t len = (at(i + 2) << 8) | at(i + 3);
    if (m >= 0xC0 && m <= 0xC2) return {(at(i + 7) << 8) | at(i + 8), (at(i + 5) << 8) | at(i + 6)};
    i += 2 + len;
  }
  return {};
}

// A test agent on a tool server's standard input and output.
class Agent {
 public:
  explicit Agent(proc::Child child) : child_(std::move(child)) {}
  void send(const json& j) {
    std::string line = j.dump() + "\n";
    ASSERT_EQ(proc::write_no_sigpipe(child_.stdin_fd(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The answer with this id; lines of other ids (none expected) are kept out.
  std::optional<json> answer(const json& id, std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        json j = json::parse(buf_.substr(0, nl));
        buf_.erase(0, nl + 1);
        if (j.contains("id") && j["id"] == id) return j;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[1 << 16];
      ssize_t n = ::read(child_.stdout_fd(), tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  json call(int id, const std::string& name, json args, std::chrono::milliseconds wait = 60s) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", args}}}});
    auto a = answer(id, wait);
    EXPECT_TRUE(a) << name << " got no answer";
    return a.value_or(json::object());
  }
  proc::Child& child() { return child_; }

 private:
  proc::Child child_;
  std::string buf_;
};

std::string text_of(const json& answer) {
  std::string out;
  for (const auto& c : answer.value("/result/content"_json_pointer, json::array())) {
    if (c.value("type", "") == "text") out += c.value("text", "");
  }
  return out;
}

TEST(SandboxTools, AnAgentWorksItsSessionsDesktopThroughTheToolServer) {
  TOLVO_NEED_SANDBOX_IMAGE();
  const std::string path = testing::docker::path_with_client();
  auto bridge = Bridge::start({.env = {"PATH=" + path}});
  ASSERT_TRUE(bridge) << bridge.error().message();
  Bridge& b = **bridge;
  const std::string session = fresh_session();
  const std::string name = sandbox::name_for(session);

  proc::Spec spec;
  spec.argv = {tolvo::testing::tolvo_binary().string(), "sandbox-mcp", "--desktop"};
  spec.env = {"TOLVO_ADDR=127.0.0.1:" + std::to_string(b.port()), "TOLVO_DIR=" + b.dir().string(),
              "HOME=" + b.home().string(), "PATH=" + path, "VRISK_SESSION_ID=" + session};
  spec.in = proc::Stdio::Pipe;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::Null;
  auto started = proc::Child::start(spec);
  ASSERT_TRUE(started) << started.error().message();
  Agent a(std::move(*started));

  a.send({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
          {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                      {"clientInfo", {{"name", "test-agent"}, {"version", "1"}}}}}});
  ASSERT_TRUE(a.answer(0, 10s));
  a.send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  auto list = a.answer(1, 10s);
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["result"]["tools"].size(), 40u);
  EXPECT_FALSE(docker({"inspect", name}));  // listing made no box

  // The first call brings the box up.
  auto shot = a.call(2, "desktop_screenshot", json::object(), testing::slack(std::chrono::milliseconds(600s)));
  ASSERT_TRUE(shot.contains("result")) << shot.dump().substr(0, 500) << "\n" << b.out().substr(0, 4000);
  const auto& item = shot["result"]["content"][0];
  EXPECT_EQ(item.value("mimeType", ""), "image/jpeg");
  auto jpeg = crypto::base64_decode(item.value("data", ""));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(jpeg_size(*jpeg), (std::pair<int, int>{1280, 800}));

  // The browser tools reach the desktop's Chrome through the desktop server.
  auto nav = a.call(3, "browser_navigate", {{"url", "data:text/html,<title>Tolvo test</title><h1>tolvo page</h1>"}}, 120s);
  EXPECT_FALSE(nav["result"].value("isError", false)) << nav.dump().substr(0, 800);
  auto snap = a.call(4, "browser_snapshot", json::object(), 120s);
  EXPECT_NE(text_of(snap).find("tolvo page"), std::string::npos) << snap.dump().substr(0, 800);

  // Under a person's control the screen-touching tools are refused; looking still works.
  ASSERT_TRUE(docker({"exec", name, "touch", "/tmp/tolvo-human-control"}));
  auto click = a.call(5, "desktop_click", {{"x", 10}, {"y", 10}});
  EXPECT_TRUE(click["result"].value("isError", false));
  EXPECT_NE(text_of(click).find("The person has taken control of this desktop"), std::string::npos) << click.dump();
  ASSERT_TRUE(docker({"exec", name, "rm", "-f", "/tmp/tolvo-human-control"}));

  // A container killed in the middle of a call: the call gets the stopped text, and once the
  // container runs again the next call connects afresh.
  a.send({{"jsonrpc", "2.0"}, {"id", 6}, {"method", "tools/call"},
          {"params", {{"name", "desktop_run"}, {"arguments", {{"command", "sleep 120"}}}}}});
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(docker({"kill", name}));
  auto stopped = a.answer(6, 60s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["error"],
            (json{{"code", -32000}, {"message", "The sandbox stopped. Call the tool again to start it."}}));
  ASSERT_TRUE(docker({"start", name}));
  auto again = a.call(7, "desktop_run", {{"command", "echo back"}}, 120s);
  EXPECT_EQ(text_of(again), "exit 0\nback") << again.dump();

  // The end of the agent's input ends the tool server cleanly.
  a.child().close_stdin();
  auto ended = a.child().wait(Context::background().with_timeout(30s));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, 0);
  std::ignore = docker({"rm", "-f", name});
}

TEST(SandboxTools, FilesGoIntoAndComeOutOfABox) {
  TOLVO_NEED_SANDBOX_IMAGE();
  tolvo::testing::ScopedEnv env;
  env.set("PATH", testing::docker::path_with_client());
  tolvo::testing::TempDir dir{"tolvo-sbx-files"};
  sandbox::Manager m;
  m.dir = dir.path().string();
  const std::string session = fresh_session();
  auto box = m.ready(Context::background().with_timeout(testing::slack(std::chrono::milliseconds(600s))), session);
  ASSERT_TRUE(box) << box.error().message();

  auto first = m.put(Context::background(), session, "report.pdf", "%PDF one");
  auto second = m.put(Context::background(), session, "report.pdf", "%PDF two");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "/home/agent/Uploads/report.pdf");
  EXPECT_EQ(*second, "/home/agent/Uploads/report (2).pdf");
  auto back = m.get(Context::background(), session, *second);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "%PDF two");
  auto listed = m.files(Context::background(), session);
  ASSERT_TRUE(listed) << listed.error().message();
  std::set<std::string> paths;
  for (const auto& f : *listed) paths.insert(f.path);
  EXPECT_TRUE(paths.count(*first) && paths.count(*second));

  // A link inside home to a file outside it is refused in the box.
  ASSERT_TRUE(docker({"exec", (*box)->name, "ln", "-s", "/etc/passwd", "/home/agent/link"}));
  auto out = m.get(Context::background(), session, "/home/agent/link");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "exit status 3");
  EXPECT_FALSE(m.get(Context::background(), session, "/home/agent/missing"));

  EXPECT_TRUE(m.remove(Context::background().with_timeout(60s), session));
}

}  // namespace
}  // namespace tolvo::test
