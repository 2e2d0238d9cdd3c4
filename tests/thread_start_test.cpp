// Starting direct threads through a running bridge: the fake agent stands on PATH as the agents'
// programs, so the real launch specs run; terminals run on a real tmux server of the test's own.
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/confdir/confdir.hpp"
#include "internal/pair/pair.hpp"
#include "internal/review/testrepo.hpp"
#include "lib/base/strings.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

json models_result(int delay_ms) {
  json models = {{"availableModels", json::array({{{"modelId", "m1"}, {"name", "Model One"}}, {{"modelId", "m2"}}})},
                 {"currentModelId", "m1"}};
  return {{"methods", {{"session/new", {{"delay_ms", delay_ms}, {"result", {{"sessionId", "s1"}, {"models", models}}}}}}}};
}

// One bridge with fake agents on a PATH of their own and tmux on a private socket folder.
class Starts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/tmux")) GTEST_SKIP() << "no tmux";
    fs::create_directories(bin_);
    for (const char* name : {"gemini", "grok", "cursor-agent"}) {
      write_script(bin_ / name, "exec " + ::tolvo::testing::fakeacp_binary().string() + " \"$@\"\n");
    }
    write_script(bin_ / "npm", "exit 1\n");  // adapter installs never reach the network
    fs::create_symlink("/usr/bin/tmux", bin_ / "tmux");
    scenario(models_result(0));
  }
  void TearDown() override {
    // The bridge first: a terminal it starts after the server ended would make a new one.
    b_.reset();
    if (fs::exists(bin_ / "tmux")) std::ignore = tmux({"kill-server"});  // none may be running
  }

  void scenario(json s) {
    s["record"] = record_.string();
    write_file(scenario_file_, s.dump());
  }
  void with_npx() { write_script(bin_ / "npx", "exec " + ::tolvo::testing::fakeacp_binary().string() + "\n"); }

  std::vector<std::string> env() const {
    return {"PATH=" + bin_.string(),
            "TMUX_TMPDIR=" + sockets_.path().string(),
            "SHELL=/bin/sh",
            "FAKEACP_SCENARIO=" + scenario_file_.string(),
            "ANTHROPIC_API_KEY=sk-ant-bridge-secret",
            "GEMINI_API_KEY=g",
            "XAI_API_KEY=x",
            "CURSOR_API_KEY=c",
            "TOLVO_GUEST_REPLY=1"};  // guests who reply may start threads
  }
  void start(fs::path dir = {}) {
    auto b = Bridge::start({.env = env(), .dir = dir});
    ASSERT_TRUE(b) << b.error().message();
    b_ = std::move(*b);
    owner_.set("Authorization", "Bearer " + std::string(str::trim(read_file(b_->dir() / "key"))));
    owner_.set("X-Pelk-Mobile", "1");
  }
  net::ClientResponse call(const std::string& method, const std::string& path, const json& body,
                           const net::Headers* h = nullptr) {
    auto r = b_->call(method, path, body.is_null() ? "" : body.dump(), h ? *h : owner_, 0, 30s);
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
    return r ? *r : net::ClientResponse{};
  }
  // A folder of the home folder, added to the folders agents work in; its project id.
  std::string project(const std::string& name) {
    fs::create_directories(b_->home() / name);
    auto r = call("POST", "/api/acp/projects", {{"path", "~/" + name}});
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false).value("/project/id"_json_pointer, std::string());
  }
  int records(const std::string& method) const {
    int n = 0;
    for (const auto& line : str::split(read_file(record_), '\n')) {
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == method) ++n;
    }
    return n;
  }
  Result<std::string> tmux(const std::vector<std::string>& args) const { return tmux_at(sockets_.path(), args); }

  TempDir tmp_{"starts-test"};
  TempDir sockets_{"starts-tmux"};
  fs::path bin_ = tmp_.path() / "bin";
  fs::path scenario_file_ = tmp_.path() / "scenario.json";
  fs::path record_ = tmp_.path() / "record.jsonl";
  std::unique_ptr<Bridge> b_;
  net::Headers owner_;
};

std::string error_of(const net::ClientResponse& r) { return json::parse(r.body, nullptr, false).value("error", ""); }
std::string message_of(const net::ClientResponse& r) {
  return json::parse(r.body, nullptr, false).value("message", "");
}

// A new thread answers at once as starting, boots its agent, sends the first message once
// the agent is up, and gets a terminal in its folder with none of the bridge's keys.
TEST_F(Starts, CreateBootsAndOpensTerminal) {
  TempDir data("starts-data");  // outlives the first bridge
  auto keeper = pair::Keeper::load(data.path(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto member = (*keeper)->device_store().add_device("phone", "member");
  ASSERT_TRUE(member) << member.error().message();
  net::Headers m;
  m.set("Authorization", "Bearer " + member->token);
  m.set("X-Pelk-Mobile", "1");
  start(data.path());
  std::string pid = project("app");
  auto r = call("POST", "/api/sessions", {{"projectId", pid}, {"goal", " hello agent "}, {"agent", "gemini"}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = json::parse(r.body);
  const std::string id = body["id"];
  ASSERT_TRUE(id.starts_with("acp-")) << r.body;
  EXPECT_EQ(body["session"]["status"], "starting");
  EXPECT_EQ(body["session"]["runtime"], "acp");
  // Idle once the held first message went out and its turn ended.
  ASSERT_TRUE(wait_until([&] { return read_file(record_).find("hello agent") != std::string::npos; }, 15s))
      << read_file(record_);

  const std::string name = "tolvo-acp-" + id.substr(4, 12);
  ASSERT_TRUE(wait_until([&] { return tmux({"has-session", "-t", "=" + name}).has_value(); }, 10s)) << b_->err();
  auto mark = tmux({"show-options", "-v", "-t", "=" + name + ":", "@tolvo_bridge"});
  ASSERT_TRUE(mark);
  EXPECT_EQ(str::trim(*mark), confdir::mark((b_->dir() / "acp").string()));
  std::string screen;
  auto shows = [&](std::string_view text) {
    return wait_until([&] {
      auto c = tmux({"capture-pane", "-p", "-t", "=" + name + ":"});
      screen = c ? *c : "";
      return screen.find(text) != std::string::npos;
    }, 10s);
  };
  EXPECT_TRUE(shows("Tolvo direct thread · Gemini · this computer's own login")) << screen;
  ASSERT_TRUE(tmux({"send-keys", "-t", "=" + name + ":", "echo K=[$ANTHROPIC_API_KEY]", "Enter"}));
  EXPECT_TRUE(shows("K=[]")) << screen;
  EXPECT_EQ(screen.find("sk-ant-bridge-secret"), std::string::npos);

  // The owner types single keys into it; a member may not.
  const std::string key = "/api/sessions/" + id + "/pane/key";
  EXPECT_EQ(call("POST", key, {{"key", "Enter"}}).status, 200);
  auto unknown = call("POST", key, {{"key", "ctrl-z"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(message_of(unknown), "unknown key");
  auto other = call("POST", key, {{"key", "enter"}}, &m);
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_EQ(message_of(other), "Only this Mac's owner can type into a direct thread's terminal.");

  // Its model changes to one the agent offered, and to nothing else.
  const std::string model = "/api/sessions/" + id + "/model";
  auto changed = call("POST", model, {{"model", "m2"}});
  EXPECT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body, nullptr, false).value("ok", false), true);
  for (const json& bad : {json{{"model", "   "}}, json{{"model", std::string(201, 'm')}}, json{{"model", "m2"}, {"x", "1"}},
                          json::object()}) {
    auto r = call("POST", model, bad);
    EXPECT_EQ(r.status, 400) << bad.dump();
    EXPECT_EQ(message_of(r), "model is required") << bad.dump();
  }
  EXPECT_EQ(message_of(call("POST", model, {{"model", "zz"}})), "This agent does not offer that model.");

  // After a restart the live thread keeps its terminal; a terminal of a thread that is gone
  // is ended; one of another bridge is left alone.
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "tolvo-acp-ffffffffffff", "sleep 60", ";", "set-option", "-t",
                    "=tolvo-acp-ffffffffffff:", "@tolvo_bridge", confdir::mark((b_->dir() / "acp").string())}));
  ASSERT_TRUE(tmux({"new-session", "-d", "-s", "tolvo-acp-eeeeeeeeeeee", "sleep 60", ";", "set-option", "-t",
                    "=tolvo-acp-eeeeeeeeeeee:", "@tolvo_bridge", "000000000000"}));
  b_->signal(SIGTERM);
  ASSERT_TRUE(b_->wait_exit(30s));
  b_.reset();
  start(data.path());
  EXPECT_TRUE(tmux({"has-session", "-t", "=" + name}).has_value());
  EXPECT_FALSE(tmux({"has-session", "-t", "=tolvo-acp-ffffffffffff"}).has_value());
  EXPECT_TRUE(tmux({"has-session", "-t", "=tolvo-acp-eeeeeeeeeeee"}).has_value());
}

// The create body's refusals, in the order the checks run.
TEST_F(Starts, CreateRefusals) {
  start();
  std::string pid = project("app");
  std::string long_goal;
  for (int i = 0; i < 8001; ++i) long_goal += "é";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string code, message;
  };
  auto j = [](json v) { return v.dump(); };
  const Case cases[] = {
      {"not an object", "[]", 400, "bad_request", "bad body"},
      {"goal not a text", j({{"goal", 1}}), 400, "bad_request", "bad body"},
      {"account on pelk", j({{"runtime", "pelk"}, {"account", "a1"}}), 400, "bad_request",
       "Only a direct (ACP) thread runs on an account."},
      {"account on other runtime", j({{"runtime", "x"}, {"account", "a1"}}), 400, "bad_request",
       "Only a direct (ACP) thread runs on an account."},
      {"runtime case", j({{"runtime", "Pelk"}}), 400, "bad_request", "runtime must be pelk or acp"},
      {"desktop app", j({{"runtime", "pelk"}, {"projectId", "p1"}}), 400, "bad_request", "projectId is required"},
      {"blank goal", j({{"projectId", pid}, {"goal", "   "}}), 400, "bad_request", "goal must be 1 to 8000 characters"},
      {"8001 characters", j({{"projectId", pid}, {"goal", long_goal}}), 400, "bad_request",
       "goal must be 1 to 8000 characters"},
      {"no such folder", j({{"projectId", "acp-0000000000000000"}, {"goal", "g"}}), 400, "bad_request",
       "unknown project"},
      {"acp runtime, desktop id", j({{"runtime", "acp"}, {"projectId", "p1"}, {"goal", "g"}}), 400, "bad_request",
       "unknown project"},
      {"unknown account", j({{"projectId", pid}, {"goal", "g"}, {"account", "nope"}}), 400, "bad_request",
       "There is no such account on this computer."},
      {"unknown agent", j({{"projectId", pid}, {"goal", "g"}, {"agent", "nope"}}), 400, "bad_request",
       "agent must be one of claude, codex, gemini, grok, cursor"},
      {"model too long", j({{"projectId", pid}, {"goal", "g"}, {"agent", "gemini"}, {"model", std::string(201, 'm')}}),
       400, "bad_request", "model is too long"},
  };
  for (const auto& c : cases) {
    auto r = b_->call("POST", "/api/sessions", c.body, owner_);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name << ": " << r->body;
    EXPECT_EQ(error_of(*r), c.code) << c.name;
    EXPECT_EQ(message_of(*r), c.message) << c.name;
  }
  // A kept list decides a named model; 8000 characters of a two-byte script pass.
  ASSERT_EQ(call("GET", "/api/acp/models?agent=gemini&projectId=" + pid, nullptr).status, 200);
  auto offered = call("POST", "/api/sessions", {{"projectId", pid}, {"goal", "g"}, {"agent", "gemini"}, {"model", "m9"}});
  EXPECT_EQ(message_of(offered), "This agent does not offer that model.");
  std::string goal(long_goal.data(), long_goal.size() - 2);
  EXPECT_EQ(call("POST", "/api/sessions", {{"projectId", pid}, {"goal", goal}, {"agent", "gemini"}, {"model", "m2"}}).status,
            200);
}

// A guest starts only agents that ask before acting, and only in its own projects.
TEST_F(Starts, GuestStarts) {
  TempDir data("starts-data");
  start(data.path());
  std::string mine = project("mine"), other = project("other");
  auto keeper = pair::Keeper::load(data.path(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  pair::Guest limits{.projects = {mine}, .sessions = {}, .mode = "reply",
                     .ends = std::chrono::system_clock::now() + std::chrono::hours(1)};
  auto guest = (*keeper)->guest_store().add_guest("visitor", limits);
  ASSERT_TRUE(guest) << guest.error().message();
  net::Headers g;
  g.set("Authorization", "Bearer " + guest->token);
  g.set("X-Pelk-Mobile", "1");
  auto outside = call("POST", "/api/sessions", {{"projectId", other}, {"goal", "g"}, {"agent", "gemini"}}, &g);
  EXPECT_EQ(outside.status, 403) << outside.body;
  EXPECT_EQ(error_of(outside), "forbidden");
  auto codex = call("POST", "/api/sessions", {{"projectId", mine}, {"goal", "g"}, {"agent", "codex"}}, &g);
  EXPECT_EQ(codex.status, 403) << codex.body;
  EXPECT_EQ(message_of(codex), "A guest cannot start codex here: this computer cannot make it ask before acting.");
  auto model = call("POST", "/api/sessions", {{"projectId", mine}, {"goal", "g"}, {"agent", "gemini"}, {"model", "m1"}}, &g);
  EXPECT_EQ(message_of(model), "This agent does not offer that model.");  // no list kept: a guest names none
  auto gemini = call("POST", "/api/sessions", {{"projectId", mine}, {"goal", "g"}, {"agent", "gemini"}}, &g);
  EXPECT_EQ(gemini.status, 200) << gemini.body;
}

// Claude and Codex start through npx: without it the answer says to install Node.js.
TEST_F(Starts, NoNpx) {
  start();
  std::string pid = project("app");
  auto r = call("POST", "/api/sessions", {{"projectId", pid}, {"goal", "g"}});
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_EQ(error_of(r), "agent_missing");
  EXPECT_EQ(message_of(r), "npx is not installed on this computer, so Claude cannot start here. Install Node.js there once.");
  with_npx();
  r = call("POST", "/api/sessions", {{"projectId", pid}, {"goal", "through npx"}});
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(wait_until([&] { return read_file(record_).find("through npx") != std::string::npos; }, 15s));
}

// Which folders the owner may add for agents.
TEST_F(Starts, FolderRules) {
  start();
  fs::create_directories(b_->home() / ".ssh" / "keys");
  fs::create_directories(b_->home() / "proj");
  fs::create_directories(b_->dir() / "inner");
  const fs::path home = fs::canonical(b_->home());
  struct Case {
    std::string path;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"/", 403, "folder_root"},
      {"~", 403, "folder_home"},
      {home.string(), 403, "folder_home"},
      {home.parent_path().string(), 403, "folder_root"},
      {fs::canonical(b_->dir()).string(), 403, "folder_secret"},
      {(b_->dir() / "inner").string(), 403, "folder_secret"},
      {"~/.ssh", 403, "folder_secret"},
      {"~/.ssh/keys", 403, "folder_secret"},
      {"~proj", 400, "bad_request"},
      {"~/missing", 400, "bad_request"},
      {"~/proj/../proj/", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/acp/projects", {{"path", c.path}});
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    EXPECT_EQ(error_of(r), c.code) << c.path;
  }
  auto list = json::parse(call("GET", "/api/acp/projects", nullptr).body);
  ASSERT_EQ(list["projects"].size(), 1u);
  EXPECT_EQ(list["projects"][0]["path"], (home / "proj").string());
  const std::string id = list["projects"][0]["id"];
  EXPECT_EQ(call("POST", "/api/acp/projects", {{"path", nullptr}}).status, 400);
  EXPECT_EQ(message_of(call("POST", "/api/acp/projects", {{"path", "~/proj"}, {"x", 1}})), "path is required");
  EXPECT_EQ(call("POST", "/api/acp/projects/remove", {{"id", id}}).status, 200);
  EXPECT_EQ(call("POST", "/api/acp/projects/remove", {{"id", id}}).status, 404);
  // The companion adds with its local key and no pairing.
  auto local = b_->call("POST", "/companion/acp/projects", json{{"path", "~/proj"}}.dump(), b_->local_headers());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 200) << local->body;
  auto guessed = b_->call("POST", "/companion/acp/projects", json{{"path", "~/proj"}}.dump(), {});
  ASSERT_TRUE(guessed);
  EXPECT_EQ(guessed->status, 404);
}

// A running agent in a real git repository writes through its file requests: what it writes
// lands beneath the thread's folder only, and the workspace routes show it as the agent's.
TEST_F(Starts, AgentFileRequestsAreTheThreadsWrites) {
  fs::create_symlink("/usr/bin/git", bin_ / "git");  // the files list asks git too
  start();
  review::testrepo::Repo repo;
  TempDir outside("starts-outside");
  repo.write("a.txt", "one\n");
  repo.write(".gitignore", "build/\n");
  repo.git({"add", "-A"});
  repo.git({"commit", "-q", "-m", "base"});
  fs::create_directory_symlink(outside.path(), repo.dir / "out");
  const std::string report = (repo.dir / "build" / "report.txt").string();
  const std::string a = (repo.dir / "a.txt").string();
  auto update = [](json u) {
    return json{{"notify", {{"method", "session/update"}, {"params", {{"sessionId", "s1"}, {"update", u}}}}}};
  };
  auto write = [](const std::string& path, const std::string& content) {
    return json{{"request", {{"method", "fs/write_text_file"},
                             {"params", {{"sessionId", "s1"}, {"path", path}, {"content", content}}}}}};
  };
  json s = models_result(0);
  s["methods"]["session/prompt"] = {{"do",
      {update({{"sessionUpdate", "tool_call"}, {"toolCallId", "w1"}, {"title", "Write"}, {"kind", "edit"},
               {"status", "in_progress"}, {"locations", {{{"path", a}}}}}),
       write(report, "made by the agent\n"), {{"wait_reply", true}},
       write(a, "two\n"), {{"wait_reply", true}},
       write((repo.dir / "out" / "escape.txt").string(), "x"), {{"wait_reply", true}},
       update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "w1"}, {"status", "completed"},
               {"content", {{{"type", "diff"}, {"path", report}, {"newText", "made by the agent\n"}}}}})}}};
  scenario(s);
  auto added = call("POST", "/api/acp/projects", {{"path", repo.dir.string()}});
  ASSERT_EQ(added.status, 200) << added.body;
  std::string pid = json::parse(added.body)["project"]["id"];
  auto r = call("POST", "/api/sessions", {{"projectId", pid}, {"goal", "write the report"}, {"agent", "gemini"}});
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string thread = "/api/sessions/" + json::parse(r.body)["id"].get<std::string>();
  const std::string files = thread + "/files";

  std::set<std::string> rows;
  std::string last;
  ASSERT_TRUE(wait_until([&] {
    auto got = call("GET", files, nullptr);
    last = got.body;
    rows.clear();
    for (const auto& f : json::parse(got.body, nullptr, false).value("files", json::array())) {
      rows.insert(f.value("source", "") + " " + f.value("status", "") + " " + f.value("path", ""));
    }
    return rows.contains("agent added build/report.txt");
  }, 30s)) << last << "\n" << read_file(record_);
  EXPECT_TRUE(rows.contains("git modified a.txt")) << last;
  EXPECT_EQ(read_file(repo.dir / "a.txt"), "two\n");
  EXPECT_FALSE(fs::exists(outside.path() / "escape.txt"));
  // Every answer reached the agent: two empty results, and the write through the link refused.
  std::vector<json> replies;
  for (const auto& line : str::split(read_file(record_), '\n')) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && !j.contains("method") && j.contains("id")) replies.push_back(j);
  }
  ASSERT_EQ(replies.size(), 3u) << read_file(record_);
  EXPECT_EQ(replies[0]["result"], json::object());
  EXPECT_EQ(replies[1]["result"], json::object());
  EXPECT_NE(replies[2]["error"].value("message", "").find("outside the session folder"), std::string::npos) << replies[2];
  for (const auto& e : fs::recursive_directory_iterator(repo.dir)) {
    EXPECT_EQ(e.path().filename().string().find(".tolvo-"), std::string::npos) << e.path();
  }

  auto read = call("GET", files + "/read?path=build%2Freport.txt", nullptr);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(json::parse(read.body)["text"], "made by the agent\n");
  auto code = call("GET", thread + "/code/read?path=a.txt", nullptr);
  ASSERT_EQ(code.status, 200) << code.body;
  EXPECT_EQ(json::parse(code.body)["text"], "two\n");
}

// Direct threads never work in the home folder: a project folder that has become a link to
// it is refused when a thread starts there, and no agent is run.
TEST_F(Starts, NoThreadStartsInHome) {
  start();
  std::string pid = project("proj");
  fs::remove(b_->home() / "proj");
  fs::create_directory_symlink(b_->home(), b_->home() / "proj");
  auto r = call("POST", "/api/sessions", {{"projectId", pid}, {"goal", "g"}, {"agent", "gemini"}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(error_of(r), "folder_home");
  EXPECT_EQ(message_of(r),
            "Agents do not work in this project's folder now. Choose a folder in the home folder, not the home folder "
            "itself.");
  EXPECT_EQ(records("initialize"), 0);
}

// A project folder replaced by a link while its probe waits is not probed.
TEST_F(Starts, FolderMovedDuringProbe) {
  start();
  scenario(models_result(1500));
  std::string a = project("a"), b = project("b");
  fs::create_directories(b_->home() / "elsewhere");
  auto first = std::async(std::launch::async, [&] { return call("GET", "/api/acp/models?agent=gemini&projectId=" + a, nullptr); });
  ASSERT_TRUE(wait_until([&] { return records("initialize") >= 1; }, 10s));
  // b's probe waits for a's: the agent runs one probe at a time.
  auto second = std::async(std::launch::async, [&] { return call("GET", "/api/acp/models?agent=gemini&projectId=" + b, nullptr); });
  std::this_thread::sleep_for(300ms);
  fs::remove(b_->home() / "b");
  fs::create_directory_symlink(b_->home() / "elsewhere", b_->home() / "b");
  EXPECT_EQ(first.get().status, 200);
  auto moved = second.get();
  EXPECT_EQ(moved.status, 409) << moved.body;
  EXPECT_EQ(error_of(moved), "folder_moved");
}

// A thread start makes a running probe step aside; the probe tries again once the start is
// over and its caller still gets the list.
TEST_F(Starts, ProbeYieldsToStart) {
  start();
  scenario(models_result(1500));
  std::string pid = project("app");
  auto probe = std::async(std::launch::async, [&] { return call("GET", "/api/acp/models?agent=gemini&projectId=" + pid, nullptr); });
  ASSERT_TRUE(wait_until([&] { return records("session/new") >= 1; }, 10s));
  auto made = call("POST", "/api/sessions", {{"projectId", pid}, {"goal", "g"}, {"agent", "gemini"}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto got = probe.get();
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(json::parse(got.body), json::parse(R"({"models":[{"id":"m1","name":"Model One"},{"id":"m2"}],"current":"m1"})"));
  // The cut attempt, the thread's own start, and the attempt that was read.
  EXPECT_GE(records("initialize"), 3);
}

// At most one probe per agent and two in all; fresh=1 reads again only for the owner.
TEST_F(Starts, ProbeSlotsAndFresh) {
  TempDir data("starts-data");
  auto keeper = pair::Keeper::load(data.path(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto member = (*keeper)->device_store().add_device("phone", "member");
  ASSERT_TRUE(member) << member.error().message();
  start(data.path());
  constexpr int kDelay = 700;
  scenario(models_result(kDelay));
  std::vector<std::string> pids{project("p1"), project("p2"), project("p3")};
  auto timed = [&](const std::vector<std::string>& paths) {
    auto began = std::chrono::steady_clock::now();
    std::vector<std::future<net::ClientResponse>> calls;
    for (const auto& p : paths) calls.push_back(std::async(std::launch::async, [&, p] { return call("GET", p, nullptr); }));
    for (auto& c : calls) EXPECT_EQ(c.get().status, 200);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  };
  std::vector<std::string> same, agents;
  for (const auto& p : pids) same.push_back("/api/acp/models?agent=gemini&projectId=" + p);
  EXPECT_GE(timed(same), 3 * kDelay);
  for (const char* a : {"gemini", "grok", "cursor"}) agents.push_back(std::string("/api/acp/models?fresh=1&agent=") + a + "&projectId=" + pids[0]);
  EXPECT_GE(timed(agents), 2 * kDelay);

  int before = records("initialize");
  net::Headers m;
  m.set("Authorization", "Bearer " + member->token);
  m.set("X-Pelk-Mobile", "1");
  EXPECT_EQ(call("GET", same[0] + "&fresh=1", nullptr, &m).status, 200);
  EXPECT_EQ(records("initialize"), before);
  EXPECT_EQ(call("GET", same[0] + "&fresh=1", nullptr).status, 200);
  EXPECT_EQ(records("initialize"), before + 1);
}

}  // namespace
}  // namespace tolvo::test
