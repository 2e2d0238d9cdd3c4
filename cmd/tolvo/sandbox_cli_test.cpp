// `tolvo sandbox` and `tolvo sandbox-mcp` as built, against a stand-in bridge on a loopback port
// that records each call; and the tool server's search for its session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "cmd/tolvo/sandbox_cli.hpp"
#include "cmd/tolvo/standalone.hpp"
#include "lib/base/strings.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::cli {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBinary = tolvo::testing::tolvo_binary();

struct Seen {
  std::string method, path, key, body;
};

// A bridge answering each path with a fixed status and body.
struct FakeBridge {
  std::mutex mu;
  std::vector<Seen> seen;
  std::map<std::string, std::pair<int, std::string>> answers{
      {"/companion/sandbox", {200, R"({"sandboxes":[{"session":"s"}],"runtime":"docker","image":"ready"})"}},
      {"/companion/sandbox/image", {202, ""}},
      {"/companion/sandbox/agents", {200, R"({"agents":{}})"}},
  };
  net::testing::TestServer server{[this](net::ResponseWriter& w, net::Request& r) {
    auto all = r.body.read_all();
    std::string body = all ? *all : "";
    std::pair<int, std::string> a{404, ""};
    {
      std::lock_guard l(mu);
      seen.push_back({r.method, r.path, r.headers.value("X-Pelk-Local"), body});
      if (auto it = answers.find(r.path); it != answers.end()) a = it->second;
    }
    w.header().set("Content-Type", "application/json");
    w.write_header(a.first);
    w.write(a.second);
  }};
  std::vector<Seen> calls() {
    std::lock_guard l(mu);
    return seen;
  }
};

struct Tolvo {
  tolvo::testing::TempDir home, data;
  std::map<std::string, std::string> env;
  Tolvo() {
    env["HOME"] = home.path();
    env["TOLVO_DIR"] = data.path();
  }
  void key(const std::string& k) { tolvo::testing::write_file(data.path() / "local.key", k + "\n"); }
  proc::Output operator()(std::vector<std::string> args, std::string input = "") {
    proc::Spec spec;
    spec.argv = {kBinary};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.inherit_env = false;
    spec.in = proc::Stdio::Pipe;
    spec.env.push_back("PATH=" + tolvo::testing::search_path());
    for (auto& [k, v] : env) spec.env.push_back(k + "=" + v);
    auto out = proc::run(Context::background().with_timeout(30s), spec, input);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : proc::Output{};
  }
};

TEST(SandboxCommand, ActionsCallsAndAnswers) {
  const std::string key(64, 'b');
  FakeBridge b;
  Tolvo run;
  run.key(key);
  run.env["TOLVO_ADDR"] = "0.0.0.0:" + std::to_string(b.server.port);

  // The state without "sandboxes", keys sorted, one line.
  auto st = run({"sandbox", "status"});
  EXPECT_EQ(st.exit.code, 0) << st.err;
  EXPECT_EQ(st.out, "{\"image\":\"ready\",\"runtime\":\"docker\"}\n");
  auto calls = b.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "GET");
  EXPECT_EQ(calls[0].key, key);

  // download sends the build's body; tools switches the agents on; both then print the state.
  for (auto [action, path, body] : {std::tuple{"download", "/companion/sandbox/image", R"({"action":"build"})"},
                                    std::tuple{"build", "/companion/sandbox/image", R"({"action":"build"})"},
                                    std::tuple{"tools", "/companion/sandbox/agents", R"({"on":true})"}}) {
    size_t before = b.calls().size();
    auto r = run({"sandbox", action});
    EXPECT_EQ(r.exit.code, 0) << action << r.err;
    EXPECT_EQ(r.out, "{\"image\":\"ready\",\"runtime\":\"docker\"}\n") << action;
    calls = b.calls();
    ASSERT_EQ(calls.size(), before + 2) << action;
    EXPECT_EQ(calls[before].method, "POST");
    EXPECT_EQ(calls[before].path, path);
    EXPECT_EQ(json::parse(calls[before].body), json::parse(body));
    EXPECT_EQ(calls[before].key, key);
  }

  // Refusals name the status.
  {
    std::lock_guard l(b.mu);
    b.answers["/companion/sandbox/image"] = {200, ""};
    b.answers["/companion/sandbox/agents"] = {500, ""};
  }
  auto refused = run({"sandbox", "build"});
  EXPECT_EQ(refused.exit.code, 1);
  EXPECT_EQ(refused.err, "the bridge here answered 200 to the build\n");
  refused = run({"sandbox", "tools"});
  EXPECT_EQ(refused.err, "the bridge here answered 500 to the tools\n");

  // Usage failures make no call.
  size_t before = b.calls().size();
  for (std::vector<std::string> args : {std::vector<std::string>{"sandbox"}, {"sandbox", "status", "now"},
                                        {"sandbox", "STATUS"}, {"sandbox", "start"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit.code, 1);
    EXPECT_EQ(r.err, "usage: tolvo sandbox status|build|tools\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(b.calls().size(), before);
}

TEST(SandboxCommand, WithoutAKeyOrABridge) {
  FakeBridge b;
  {
    std::lock_guard l(b.mu);
    b.answers["/companion/sandbox"] = {404, "404 page not found\n"};
  }
  Tolvo run;
  run.env["TOLVO_ADDR"] = ":" + std::to_string(b.server.port);
  auto r = run({"sandbox", "status"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err, "the bridge here answered 404\n");
  ASSERT_EQ(b.calls().size(), 1u);
  EXPECT_EQ(b.calls()[0].key, "");

  // Nothing listening on the port.
  int port = 0;
  int fd = tolvo::testing::bind_loopback(0, &port);
  ::close(fd);
  run.env["TOLVO_ADDR"] = ":" + std::to_string(port);
  r = run({"sandbox", "status"});
  EXPECT_EQ(r.exit.code, 1);
  EXPECT_EQ(r.err.rfind("the bridge here is not answering: ", 0), 0u) << r.err;
}

TEST(SandboxMcp, AsksTheBridgeOnlyAtTheFirstToolCall) {
  FakeBridge b;
  {
    std::lock_guard l(b.mu);
    b.answers["/companion/sandbox/tool"] = {409, R"({"error":"sandbox","message":"The sandbox is not running."})"};
  }
  Tolvo run;
  run.key(std::string(64, 'c'));
  run.env["TOLVO_ADDR"] = ":" + std::to_string(b.server.port);
  run.env["VRISK_SESSION_ID"] = "  sess-1234  ";
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"desktop_screenshot"}})"
      "\n";
  auto r = run({"sandbox-mcp", "--desktop"}, input);
  EXPECT_EQ(r.exit.code, 0) << r.err;
  std::vector<json> lines;
  for (const auto& l : str::split(r.out, '\n')) {
    if (!l.empty()) lines.push_back(json::parse(l));
  }
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0]["result"]["serverInfo"]["name"], "tolvo-desktop");
  EXPECT_EQ(lines[1]["result"]["tools"].size(), 40u);
  EXPECT_EQ(lines[2], (json{{"jsonrpc", "2.0"}, {"id", 3},
                            {"error", {{"code", -32000}, {"message", "The sandbox is not running."}}}}));
  auto calls = b.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].path, "/companion/sandbox/tool");
  EXPECT_EQ(json::parse(calls[0].body), (json{{"session", "sess-1234"}, {"tmux", ""}, {"kind", "desktop"}}));

  // Any other word is the browser kind; an answer without a message names its status.
  {
    std::lock_guard l(b.mu);
    b.answers["/companion/sandbox/tool"] = {200, R"({"session":"s","argv":[]})"};
  }
  r = run({"sandbox-mcp", "--desk"}, R"({"jsonrpc":"2.0","id":"a","method":"tools/call"})"
                                     "\n");
  EXPECT_EQ(json::parse(r.out)["error"]["message"], "The sandbox did not start (200).");
  EXPECT_EQ(json::parse(b.calls().back().body)["kind"], "browser");

  // No bridge at all.
  int port = 0;
  ::close(tolvo::testing::bind_loopback(0, &port));
  run.env["TOLVO_ADDR"] = ":" + std::to_string(port);
  r = run({"sandbox-mcp"}, R"({"jsonrpc":"2.0","id":"b","method":"tools/call"})"
                           "\n");
  EXPECT_EQ(json::parse(r.out)["error"]["message"],
            "The Mac's bridge is not answering. Open Tolvo Companion on this Mac.");
}

TEST(SandboxCommand, TheBridgeIsOnLoopbackAtTheSettingsPort) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "http://127.0.0.1:8787"},          {"8800", "http://127.0.0.1:8787"},
      {":8800", "http://127.0.0.1:8800"},     {"0.0.0.0:9000", "http://127.0.0.1:9000"},
      {"[::1]:7000", "http://127.0.0.1:7000"}, {"example.com:1", "http://127.0.0.1:1"},
  };
  for (const auto& [setting, want] : cases) EXPECT_EQ(bridge_base(setting), want) << setting;
}

TEST(ToolSession, TheNearestAncestorInATmuxPaneNamesTheSession) {
  tolvo::testing::ScopedEnv env;
  env.unset("VRISK_SESSION_ID");
  std::vector<int> asked;
  // 100 (this process's parent, no terminal) → 90 (pts/3, not a pane) → 80 (pts/7, in "work").
  std::map<int, std::string> ps{{100, " ?? 90\n"}, {90, "pts/3 80"}, {80, "pts/7\t1"}};
  ToolSearch s;
  s.panes = [](const Context&) -> Result<std::string> {
    return std::string("/dev/pts/7 old\n/dev/pts/9 other\nbroken\n/dev/pts/7 work\n");
  };
  s.ps = [&](const Context&, int pid) -> Result<std::string> {
    asked.push_back(pid);
    return ps.count(pid) ? Result<std::string>(ps[pid]) : fail("ps: no such process");
  };
  s.parent = [] { return 100; };
  auto got = tool_session(s);
  EXPECT_EQ(got.session, "");
  EXPECT_EQ(got.tmux, "work");
  EXPECT_EQ(asked, (std::vector<int>{100, 90, 80}));

  // ps failing, a parent id that is no number, or no tmux: nothing.
  ps[90] = "pts/3 x";
  EXPECT_EQ(tool_session(s).tmux, "");
  s.panes = [](const Context&) -> Result<std::string> { return fail("no terminal"); };
  asked.clear();
  EXPECT_EQ(tool_session(s).tmux, "");
  EXPECT_TRUE(asked.empty());

  // The environment's session is taken at its word: no search runs.
  env.set("VRISK_SESSION_ID", " sess-42 ");
  got = tool_session(s);
  EXPECT_EQ(got.session, "sess-42");
  EXPECT_EQ(got.tmux, "");
  EXPECT_TRUE(asked.empty());
}

}  // namespace
}  // namespace tolvo::cli
