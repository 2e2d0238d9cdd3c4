// The tool-server proxy against stand-in upstreams (testdata/fake_upstream.py) that answer,
// die, hang, refuse, or close their output and live on.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/sandbox/proxy.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::TempDir;

const std::string kFake = (testing::source_dir() / "internal/sandbox/testdata/fake_upstream.py").string();

// An agent on the proxy's two pipes, with the proxy serving on a thread of its own.
class Agent {
 public:
  explicit Agent(std::string kind = "browser", std::vector<std::string> modes = {"good"}) : modes_(std::move(modes)) {
    EXPECT_EQ(::pipe(to_), 0);
    EXPECT_EQ(::pipe(from_), 0);
    proxy_.in = to_[0];
    proxy_.out = from_[1];
    proxy_.kind = std::move(kind);
    proxy_.handshake_wait = 2s;
    proxy_.upstream = [this](const Context&) -> Result<std::vector<std::string>> {
      int n = calls++;
      if (!fail_with.empty()) return fail(fail_with);
      std::string mode = modes_[std::min<size_t>(n, modes_.size() - 1)];
      if (mode == "missing") return std::vector<std::string>{"/nonexistent/tool-server"};
      return std::vector<std::string>{"python3", kFake, mode, log(n)};
    };
    proxy_.touch = [this] { ++touches; };
    thread_ = std::thread([this] { result_ = proxy_.run(Context::background()); });
  }
  ~Agent() {
    std::ignore = end();
    ::close(from_[0]);
    ::close(from_[1]);
    ::close(to_[0]);
  }

  void send(const std::string& line) {
    std::string b = line + "\n";
    ASSERT_EQ(::write(to_[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void send(const json& j) { send(j.dump()); }

  std::string next_raw() {
    auto got = next_line(testing::slack(20s));
    return got.value_or("");
  }
  std::optional<json> next(std::chrono::milliseconds wait = testing::slack(20s)) {
    auto line = next_line(wait);
    if (!line) return std::nullopt;
    return json::parse(*line);
  }
  // The next line the proxy wrote, or nullopt after the wait.
  std::optional<std::string> next_line(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_[0], POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ::read(from_[0], tmp, sizeof tmp);
      if (n <= 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Ends the agent's input and waits for the proxy to return.
  Status end() {
    if (to_[1] >= 0) {
      ::close(to_[1]);
      to_[1] = -1;
    }
    if (thread_.joinable()) thread_.join();
    return result_;
  }

  std::string log(int n) const { return (dir_.path() / ("upstream-" + std::to_string(n) + ".log")).string(); }
  // The lines upstream n read, and its pid.
  std::vector<json> read_by(int n, int* pid = nullptr) const {
    std::vector<json> out;
    std::ifstream f(log(n));
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("pid ", 0) == 0) {
        if (pid) *pid = std::stoi(line.substr(4));
        continue;
      }
      out.push_back(json::parse(line));
    }
    return out;
  }

  std::atomic<int> calls{0}, touches{0};
  std::string fail_with;

 private:
  TempDir dir_{"tolvo-proxy"};
  std::vector<std::string> modes_;
  int to_[2] = {-1, -1}, from_[2] = {-1, -1};
  Proxy proxy_;
  std::string buf_;
  std::thread thread_;
  Status result_;
};

json call(json id, std::string name = "browser_navigate") {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
          {"params", {{"name", name}, {"arguments", {{"url", "about:blank"}}}}}};
}
json request(json id, std::string method, json params = nullptr) {
  json j{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) j["params"] = params;
  return j;
}

std::vector<std::string> names(const json& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.at("name"));
  return out;
}

TEST(Proxy, AnswersLocallyWithoutTheBridge) {
  Agent a;
  struct Case {
    std::string line;
    std::optional<json> want;  // nullopt: no answer
  } cases[] = {
      {request(1, "initialize", {{"capabilities", json::object()}}).dump(),
       json{{"jsonrpc", "2.0"},
            {"id", 1},
            {"result",
             {{"protocolVersion", "2025-06-18"},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", "tolvo-sandbox-browser"}, {"version", "0.0.83"}}},
              {"instructions",
               "A browser on this session's sandbox desktop, a Linux desktop on the person's Mac that they can watch "
               "from their phone. The sandbox starts on the first browser call."}}}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"not json", std::nullopt},
      {"[1,2]", std::nullopt},
      {R"({"jsonrpc":"2.0","method":5,"id":9})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", std::nullopt},
      {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"browser_tabs"}})", std::nullopt},
      {request("p", "ping").dump(), json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", json::object()}}},
      {request(2, "prompts/list").dump(), json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"prompts", json::array()}}}}},
      {request(3, "resources/list").dump(),
       json{{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"resources", json::array()}}}}},
      {request(4, "resources/templates/list").dump(),
       json{{"jsonrpc", "2.0"}, {"id", 4}, {"result", {{"resourceTemplates", json::array()}}}}},
      {request(5, "sampling/createMessage").dump(),
       json{{"jsonrpc", "2.0"}, {"id", 5}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}},
  };
  for (const auto& c : cases) {
    a.send(c.line);
    if (!c.want) continue;
    auto got = a.next();
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(*got, *c.want) << c.line;
  }
  // Ids come back byte for byte, whatever the rest of the line holds.
  a.send(std::string(R"({"jsonrpc":"2.0","id":1.50,"method":"ping","params":{"x":"}\"{[","y":[{"z":"]"}]}})"));
  EXPECT_EQ(a.next_raw(), R"({"jsonrpc":"2.0","id":1.50,"result":{}})");
  a.send(std::string(R"({"id":"a\u0062","method":"ping"})"));
  EXPECT_EQ(a.next_raw(), R"({"jsonrpc":"2.0","id":"a\u0062","result":{}})");
  // Versions: another is echoed, none or params of another shape give the current one.
  struct Version {
    json params;
    std::string want;
  } versions[] = {
      {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
      {{{"protocolVersion", ""}}, "2025-06-18"},
      {{{"protocolVersion", 7}}, "2025-06-18"},
      {json::array({1}), "2025-06-18"},
  };
  for (const auto& v : versions) {
    a.send(request("v", "initialize", v.params));
    auto got = a.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("result").at("protocolVersion"), v.want) << v.params.dump();
  }
  a.send(request(6, "tools/list"));
  auto list = a.next();
  ASSERT_TRUE(list);
  const std::vector<std::string> want{
      "browser_close", "browser_resize", "browser_console_messages", "browser_handle_dialog", "browser_emulate_media",
      "browser_evaluate", "browser_file_upload", "browser_drop", "browser_find", "browser_fill_form",
      "browser_press_key", "browser_type", "browser_navigate", "browser_navigate_back", "browser_network_requests",
      "browser_network_request", "browser_run_code_unsafe", "browser_take_screenshot", "browser_snapshot",
      "browser_click", "browser_drag", "browser_hover", "browser_select_option", "browser_tabs", "browser_wait_for"};
  EXPECT_EQ(names(list->at("result").at("tools")), want);
  EXPECT_TRUE(a.end());
  EXPECT_EQ(a.calls.load(), 0);  // no sandbox asked for
}

TEST(Proxy, DesktopModeListsTheDesktopToolsThenTheBrowserTools) {
  Agent a("desktop");
  a.send(request(1, "initialize", {{"protocolVersion", "2025-06-18"}}));
  auto init = a.next();
  ASSERT_TRUE(init);
  EXPECT_EQ(init->at("result").at("serverInfo"), (json{{"name", "tolvo-desktop"}, {"version", "1"}}));
  EXPECT_EQ(init->at("result").at("instructions").get<std::string>().rfind("Desktop mode: a sandbox Linux computer", 0), 0u);
  a.send(request(2, "tools/list"));
  auto list = a.next();
  ASSERT_TRUE(list);
  auto got = names(list->at("result").at("tools"));
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got[0], "desktop_screenshot");
  EXPECT_EQ(got[14], "desktop_wait");
  EXPECT_EQ(got[15], "browser_close");
  EXPECT_EQ(got[39], "browser_wait_for");
}

TEST(Proxy, ConnectsOnTheFirstCallReplayingTheAgentsInitialize) {
  Agent a;
  const json params{{"protocolVersion", "2025-03-26"}, {"capabilities", json::object()},
                    {"clientInfo", {{"name", "agent"}, {"version", "9"}}}};
  a.send(request(0, "initialize", params));
  ASSERT_TRUE(a.next());
  a.send(call(1));
  auto got = a.next();
  ASSERT_TRUE(got);
  // The upstream's notification before its handshake answer, and that answer, stay behind.
  EXPECT_EQ(got->at("id"), 1);
  EXPECT_EQ(json::parse(got->at("result").at("content")[0].at("text").get<std::string>()).at("name"),
            "browser_navigate");
  auto lines = a.read_by(0);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], (json{{"jsonrpc", "2.0"}, {"id", "tolvo-init"}, {"method", "initialize"}, {"params", params}}));
  EXPECT_EQ(lines[1], (json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  EXPECT_EQ(lines[2], call(1));
  // Connected: what was answered locally goes to the upstream now.
  a.send(request(7, "ping"));
  got = a.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (json{{"jsonrpc", "2.0"}, {"id", 7}, {"result", {{"upstream", "ping"}}}}));
  a.send(request(8, "tools/list"));
  got = a.next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->at("result"), (json{{"upstream", "tools/list"}}));
  // The first call told the bridge in the background; a second within 15 s tells it nothing more.
  EXPECT_TRUE(testing::wait_until([&] { return a.touches.load() == 1; }, testing::slack(10s)));
  a.send(call(9));
  ASSERT_TRUE(a.next());
  std::this_thread::sleep_for(200ms);  // a second touch, were there one, would have started by now
  EXPECT_EQ(a.touches.load(), 1);
  EXPECT_EQ(a.calls.load(), 1);

  // The end of the agent's input ends the upstream, and the proxy returns cleanly.
  int pid = 0;
  a.read_by(0, &pid);
  EXPECT_TRUE(a.end());
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(pid); }, testing::slack(10s)));
}

TEST(Proxy, WithoutTheAgentsInitializeTheProxysOwnIsReplayed) {
  Agent a;
  a.send(call(1));
  ASSERT_TRUE(a.next());
  auto lines = a.read_by(0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].at("params"),
            (json{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                  {"clientInfo", {{"name", "tolvo-sandbox-browser"}, {"version", "1"}}}}));
}

TEST(Proxy, FailuresToConnectAnswerTheCallAndTheNextCallTriesAgain) {
  struct Case {
    std::string mode, hook_error, want;
  } cases[] = {
      {"good", "The Mac's bridge is not answering. Open Tolvo Companion on this Mac.",
       "The Mac's bridge is not answering. Open Tolvo Companion on this Mac."},
      {"missing", "", "The sandbox's browser tool did not start."},
      {"hangs", "", "The sandbox's browser tool did not answer."},
      {"refuse", "", "The sandbox's browser tool did not answer."},
  };
  for (const auto& c : cases) {
    Agent a("browser", {c.mode, "good"});
    a.fail_with = c.hook_error;
    a.send(call("x"));
    auto got = a.next();
    ASSERT_TRUE(got) << c.mode;
    EXPECT_EQ(*got, (json{{"jsonrpc", "2.0"}, {"id", "x"}, {"error", {{"code", -32000}, {"message", c.want}}}}))
        << c.mode;
    int pid = 0;
    a.read_by(0, &pid);
    if (pid > 0) {
      EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(pid); }, testing::slack(10s))) << c.mode;
    }
    a.fail_with.clear();
    a.send(call("y"));
    got = a.next();
    ASSERT_TRUE(got) << c.mode;
    EXPECT_EQ(got->at("id"), "y");
    EXPECT_TRUE(got->contains("result")) << c.mode << " " << got->dump();
    EXPECT_EQ(a.calls.load(), 2) << c.mode;
  }
}

// An upstream that ends with calls open: each gets the stopped text, and the next call starts
// over with the agent's own initialize. "mute" closes its output and lives on: it is killed,
// not waited for.
TEST(Proxy, AnUpstreamThatEndsAnswersItsOpenCallsAndTheNextCallReconnects) {
  for (std::string mode : {"dies", "mute"}) {
    Agent a("browser", {mode, "good"});
    const json params{{"protocolVersion", "2025-06-18"}, {"clientInfo", {{"name", "agent"}}}};
    a.send(request(0, "initialize", params));
    ASSERT_TRUE(a.next());
    a.send(call(1));
    auto got = a.next();
    ASSERT_TRUE(got) << mode;
    EXPECT_EQ(*got, (json{{"jsonrpc", "2.0"}, {"id", 1},
                          {"error", {{"code", -32000}, {"message", "The sandbox stopped. Call the tool again to start it."}}}}))
        << mode;
    int pid = 0;
    a.read_by(0, &pid);
    EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(pid); }, testing::slack(10s))) << mode;

    a.send(call(2));
    got = a.next();
    ASSERT_TRUE(got) << mode;
    EXPECT_EQ(got->at("id"), 2);
    EXPECT_TRUE(got->contains("result")) << got->dump();
    EXPECT_EQ(a.calls.load(), 2);
    auto replay = a.read_by(1);
    ASSERT_FALSE(replay.empty());
    EXPECT_EQ(replay[0].at("params"), params);
  }
}

TEST(Proxy, TheNumberOneAndTheStringOneAreTwoOpenCalls) {
  Agent a("browser", {"dies2", "good"});
  a.send(call(1));
  a.send(call("1"));
  std::vector<json> ids;
  for (int i = 0; i < 2; ++i) {
    auto got = a.next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->at("error").at("message"), "The sandbox stopped. Call the tool again to start it.");
    ids.push_back(got->at("id"));
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<json>{1, "1"}));
}

TEST(Proxy, ALineOverSixteenMebibytesEndsTheProxyWithAFailure) {
  Agent a;
  std::thread w([&] { a.send(std::string(16 * 1024 * 1024 + 10, 'x')); });
  w.join();
  auto st = a.end();
  EXPECT_FALSE(st);
}

}  // namespace
}  // namespace tolvo::sandbox
