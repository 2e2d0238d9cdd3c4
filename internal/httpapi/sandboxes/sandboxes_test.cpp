// The companion's sandbox routes through the route table, and the agents' tool-server settings
// against stand-in claude and codex programs that log their arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "internal/httpapi/sandboxes/sandboxes.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/httpapi/testing.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

using nlohmann::json;

const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/companion/sandbox"},          {"POST", "/companion/sandbox/tool"},
    {"POST", "/companion/sandbox/touch"},   {"POST", "/companion/sandbox/stop"},
    {"POST", "/companion/sandbox/agents"},  {"POST", "/companion/sandbox/image"},
    {"POST", "/companion/sandbox/runtime"},
};

struct Rig {
  testing::Bridge b;
  std::string key = std::string(64, 'a');
  ::tolvo::testing::TempDir home{"tolvo-sbx-home"};
  ::tolvo::testing::FakePrograms programs;
  std::string calls = (home.path() / "calls").string();
  std::atomic<int> running_asked{0};
  Sandboxes::Deps deps;
  net::Handler door;

  explicit Rig(bool manager = true) {
    programs.put_alone();  // no agent but the stand-ins
    b.server->local_key = key;
    deps.guards = b.server.get();
    if (manager) deps.sandboxes = std::make_shared<sandbox::Manager>();
    deps.home = home.path().string();
    deps.self = [] { return Result<std::string>(std::string("/opt/tolvo/bin/tolvo")); };
    deps.running = [this](const Context&) -> Result<std::vector<json>> {
      ++running_asked;
      return std::vector<json>{{{"id", "sess-with-tmux"}, {"tmuxSession", "work"}},
                               {{"id", "sess-asked-name"}}};
    };
    deps.tmux_name_of = [](const Context&, const std::string& id, Time) {
      return id == "sess-asked-name" ? std::string("other") : std::string();
    };
    deps.log = b.server->process_log;
  }
  void make() {
    b.server->groups.set(std::make_shared<Sandboxes>(deps));
    door = b.server->handler();
  }
  net::Recorder call(const std::string& method, const std::string& path, std::string body = "{}",
                     std::string with_key = "\x01", std::string peer = "127.0.0.1:50000") {
    net::Request r = net::make_request(method, path, std::move(body));
    r.host = "127.0.0.1:8787";
    r.remote_addr = peer;
    r.headers.set("X-Pelk-Local", with_key == "\x01" ? key : with_key);
    net::Recorder w;
    door(w, r);
    return w;
  }
  // An agent program that logs its arguments; fails its "add" when told so.
  void agent(const std::string& name, bool failing_add = false) {
    std::string body = "echo \"" + name + " $*\" >> '" + calls + "'\n";
    if (failing_add) body += "[ \"$2\" = add ] && exit 1\n";
    body += "exit 0\n";
    programs.add(name, body);
  }
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    std::ifstream f(calls);
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }
  void settings(const std::string& rel, const std::string& text) { ::tolvo::testing::write_file(home.path() / rel, text); }
};

std::string err_of(const net::Recorder& w) {
  auto j = json::parse(w.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() + ": " + j["message"].get<std::string>()
                                              : w.body;
}

TEST(SandboxRoutes, TheLocalGuardComesFirstThenTheManager) {
  for (bool manager : {false, true}) {
    Rig rig(manager);
    rig.make();
    for (const auto& [method, path] : kRoutes) {
      for (auto w : {rig.call(method, path, "{}", ""), rig.call(method, path, "{}", "wrong"),
                     rig.call(method, path, "{}", "\x01", "192.0.2.9:4000")}) {
        EXPECT_EQ(w.code(), 404) << path;
        EXPECT_EQ(w.body, "404 page not found\n") << path;
      }
      if (!manager) {
        auto w = rig.call(method, path);
        EXPECT_EQ(w.code(), 503) << path;
        EXPECT_EQ(err_of(w), "no_sandbox: This computer cannot run sandboxes.") << path;
      }
    }
  }
}

TEST(SandboxRoutes, BodiesAreReadWithinTheirCaps) {
  Rig rig;
  rig.make();
  struct Case {
    std::string path;
    size_t cap;
    std::string member;  // a text member the route reads
  } cases[] = {
      {"/companion/sandbox/tool", 1024, "tmux"},   {"/companion/sandbox/touch", 1024, "x"},
      {"/companion/sandbox/stop", 1024, "x"},      {"/companion/sandbox/runtime", 256, "x"},
      {"/companion/sandbox/image", 64, "x"},       {"/companion/sandbox/agents", 64, "x"},
  };
  for (const auto& c : cases) {
    // An object that does not end within the cap.
    std::string open = "{\"" + c.member + "\":\"" + std::string(c.cap, 'a') + "\"}";
    auto w = rig.call("POST", c.path, open);
    EXPECT_EQ(err_of(w), "bad_request: bad body") << c.path;
  }
  // Bodies of the wrong shape or with a member of the wrong kind.
  const std::pair<std::string, std::string> bad[] = {
      {"/companion/sandbox/tool", ""},          {"/companion/sandbox/tool", "[1]"},
      {"/companion/sandbox/tool", R"({"session":1})"}, {"/companion/sandbox/tool", R"({"kind":[]})"},
      {"/companion/sandbox/touch", R"({"session":true})"}, {"/companion/sandbox/stop", R"({"discard":1})"},
      {"/companion/sandbox/runtime", R"({"runtime":{}})"}, {"/companion/sandbox/image", R"({"action":true})"},
      {"/companion/sandbox/agents", R"({"on":"yes"})"},   {"/companion/sandbox/agents", "not json"},
  };
  for (const auto& [path, body] : bad) {
    EXPECT_EQ(err_of(rig.call("POST", path, body)), "bad_request: bad body") << path << " " << body;
  }
  // Bytes after a complete object are never read.
  auto w = rig.call("POST", "/companion/sandbox/touch", "{\"session\":\"sess-0001\"} trailing [[[" + std::string(5000, 'x'));
  EXPECT_EQ(w.code(), 204) << w.body;
}

TEST(SandboxRoutes, TheToolRouteFindsItsSession) {
  struct Case {
    std::string body;
    bool found;  // reaches the sandbox (409 "sandbox" here, where none comes up)
    int running_asked;
  } cases[] = {
      {R"({"session":"abcdefg"})", false, 0},
      {R"({"session":")" + std::string(81, 'a') + R"("})", false, 0},
      {R"({"session":"abcd_efgh"})", false, 0},
      {R"({"session":"abcdéfgh"})", false, 0},
      {R"({})", false, 0},
      {R"({"tmux":"bad name"})", false, 0},
      {R"({"tmux":"nobody"})", false, 1},
      {R"({"session":"sess-given","tmux":"work"})", true, 0},
      {R"({"tmux":"work"})", true, 1},
      {R"({"tmux":"other"})", true, 1},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.make();
    auto w = rig.call("POST", "/companion/sandbox/tool", c.body);
    if (c.found) {
      EXPECT_EQ(w.code(), 409) << c.body;
      EXPECT_EQ(json::parse(w.body)["error"], "sandbox") << c.body;
    } else {
      EXPECT_EQ(err_of(w), "no_session: The browser tool could not tell which session it belongs to.") << c.body;
    }
    EXPECT_EQ(rig.running_asked.load(), c.running_asked) << c.body;
  }
  // An id the route takes but the manager refuses.
  {
    Rig rig;
    rig.make();
    EXPECT_EQ(err_of(rig.call("POST", "/companion/sandbox/tool", R"({"session":"-abcdefgh"})")),
              "sandbox: sandbox: bad session id");
  }
  // A failing lookup of the running sessions is no session.
  Rig rig;
  rig.deps.running = [](const Context&) -> Result<std::vector<json>> { return fail("daemon: down"); };
  rig.make();
  EXPECT_EQ(rig.call("POST", "/companion/sandbox/tool", R"({"tmux":"work"})").code(), 404);
}

TEST(SandboxRoutes, TouchStopRuntimeAndImageAnswers) {
  Rig rig;
  rig.make();
  struct Case {
    std::string path, body;
    int code;
    std::string err;  // "" for an answer without a body
  } cases[] = {
      {"/companion/sandbox/touch", R"({"session":"sess-0001"})", 204, ""},
      {"/companion/sandbox/touch", R"({"session":"short"})", 400, "bad_request: bad body"},
      {"/companion/sandbox/stop", R"({"session":"bad_id_here"})", 400, "bad_request: bad body"},
      {"/companion/sandbox/runtime", R"({"action":"start","runtime":"docker"})", 400,
       "bad_request: action is install, use or open"},
      {"/companion/sandbox/runtime", R"({"action":"open","runtime":"Docker"})", 409, "runtime: sandbox: no such runtime"},
      {"/companion/sandbox/image", R"({"action":"clean"})", 400, "bad_request: action is build or remove"},
      {"/companion/sandbox/image", R"({"action":"download"})", 202, ""},
      {"/companion/sandbox/image", R"({"action":"build"})", 202, ""},
  };
  for (const auto& c : cases) {
    auto w = rig.call("POST", c.path, c.body);
    EXPECT_EQ(w.code(), c.code) << c.path << " " << c.body << " " << w.body;
    if (!c.err.empty()) {
      EXPECT_EQ(err_of(w), c.err) << c.path << " " << c.body;
    } else {
      EXPECT_EQ(w.body, "") << c.path << " " << c.body;
    }
  }
}

TEST(SandboxRoutes, TheOverviewHasItsTwelveMembers) {
  Rig rig;
  rig.make();
  auto w = rig.call("GET", "/companion/sandbox", "");
  ASSERT_EQ(w.code(), 200) << w.body;
  auto j = json::parse(w.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"agents", "choices", "docker", "download", "image", "install", "note",
                                            "progress", "runtime", "sandboxes", "service", "want"}));
  EXPECT_EQ(j["sandboxes"], json::array());
  EXPECT_EQ(j["agents"], json::object());
  EXPECT_TRUE(j["choices"].is_array());
  EXPECT_TRUE(j["install"].is_object());
}

TEST(ToolServers, SwitchingOnAndOffRunsTheAgentsOwnCommands) {
  const std::string add_tail = "-- /opt/tolvo/bin/tolvo sandbox-mcp --desktop";
  {
    // Neither agent: nothing runs, nothing is registered.
    Rig rig;
    rig.make();
    auto w = rig.call("POST", "/companion/sandbox/agents", R"({"on":true})");
    ASSERT_EQ(w.code(), 200) << w.body;
    EXPECT_EQ(json::parse(w.body), (json{{"agents", json::object()}}));
    EXPECT_TRUE(rig.ran().empty());
  }
  {
    Rig rig;
    rig.agent("codex");
    EXPECT_EQ(set_tool_servers(Context::background(), true, rig.deps.home, "/opt/tolvo/bin/tolvo"),
              (std::map<std::string, bool>{{"codex", true}}));
    EXPECT_EQ(rig.ran(), (std::vector<std::string>{"codex mcp remove pelk-sandbox", "codex mcp remove pelk-desktop",
                                                   "codex mcp remove tolvo-desktop",
                                                   "codex mcp add tolvo-desktop " + add_tail}));
  }
  {
    Rig rig;
    rig.agent("claude");
    rig.agent("codex", true);
    EXPECT_EQ(set_tool_servers(Context::background(), true, rig.deps.home, "/opt/tolvo/bin/tolvo"),
              (std::map<std::string, bool>{{"claude", true}, {"codex", false}}));
    EXPECT_EQ(rig.ran().front(), "claude mcp remove --scope user pelk-sandbox");
    EXPECT_EQ(rig.ran()[3], "claude mcp add --scope user tolvo-desktop " + add_tail);
    // Off: the three removes per agent, an empty map, and the overview shows false for each.
    std::filesystem::remove(rig.calls);
    EXPECT_TRUE(set_tool_servers(Context::background(), false, rig.deps.home, "x").empty());
    EXPECT_EQ(rig.ran().size(), 6u);
    EXPECT_EQ(tool_agents(rig.deps.home), (std::map<std::string, bool>{{"claude", false}, {"codex", false}}));
  }
}

TEST(ToolServers, SettingsFilesTellWhatIsRegistered) {
  struct Case {
    std::string claude, codex;
    std::map<std::string, bool> want;
  } cases[] = {
      {R"({"mcpServers":{"tolvo-desktop":{}}})", "[mcp_servers.\"tolvo-desktop\"]\n", {{"claude", true}, {"codex", true}}},
      {R"({"projects":{"/p":{"mcpServers":{"tolvo-desktop":{}}}}})", "[mcp_servers.tolvo-desktop.env]\n",
       {{"claude", false}, {"codex", false}}},
      {"not json", "# [mcp_servers.tolvo-desktop]\n", {{"claude", false}, {"codex", true}}},
      {"", "", {{"claude", false}, {"codex", false}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.agent("claude");
    rig.agent("codex");
    if (!c.claude.empty()) rig.settings(".claude.json", c.claude);
    if (!c.codex.empty()) rig.settings(".codex/config.toml", c.codex);
    EXPECT_EQ(tool_agents(rig.deps.home), c.want) << c.claude << " " << c.codex;
  }
}

TEST(ToolServers, TheRetiredDesktopNameMovesAtStart) {
  Rig rig;
  rig.agent("codex");
  const std::string claude = R"({"mcpServers":{"pelk-desktop":{"command":"pelk"}}})";
  rig.settings(".claude.json", claude);
  Sandboxes g(rig.deps);
  g.move_tool_servers(Context::background());
  // Only the installed agent's commands run; the file of the missing one stays as it was.
  ASSERT_EQ(rig.ran().size(), 4u);
  EXPECT_EQ(rig.ran()[3].rfind("codex mcp add tolvo-desktop", 0), 0u);
  EXPECT_EQ(::tolvo::testing::read_file(rig.home.path() / ".claude.json"), claude);
  // The retired browser name alone moves nothing.
  Rig other;
  other.agent("codex");
  other.settings(".codex/config.toml", "[mcp_servers.pelk-sandbox]\n");
  Sandboxes g2(other.deps);
  g2.move_tool_servers(Context::background());
  EXPECT_TRUE(other.ran().empty());
  EXPECT_TRUE(names_retired_desktop_tool(rig.deps.home));
}

TEST(ToolServers, AgentsAreFoundInTheirUsualFolders) {
  Rig rig;
  const auto npm = rig.home.path() / ".npm-global/bin";
  ::tolvo::testing::write_script(npm / "codex", "exit 0\n");
  ::tolvo::testing::write_file(npm / "claude", "#!/bin/sh\n", std::filesystem::perms(0644));
  EXPECT_EQ(look_agent("codex", rig.deps.home), (npm / "codex").string());
  EXPECT_EQ(look_agent("claude", rig.deps.home), "");
  rig.agent("claude");
  EXPECT_EQ(look_agent("claude", rig.deps.home), (rig.programs.dir() / "claude").string());
}

}  // namespace
}  // namespace tolvo::httpapi
