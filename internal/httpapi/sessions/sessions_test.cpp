#include "internal/httpapi/sessions/sessions.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "internal/acp/runtime.hpp"
#include "internal/pane/testing.hpp"
#include "internal/pane/tmux.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/recorder.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string type_of(const json& m) { return m.value("type", ""); }

// The desktop app's daemon in process: each request type has a script of the messages the
// daemon sends while the call waits; the call's judge picks its reply from them, as the link does.
class FakeDaemon : public daemon::Caller {
 public:
  using Script = std::function<std::vector<json>(const json& req)>;

  Result<json> call(const Context&, const json& req, const daemon::Opt& opt) override {
    const std::string t = type_of(req);
    Script script;
    {
      std::lock_guard lock(mu);
      sent.push_back(req);
      if (auto f = fails.find(t); f != fails.end()) return std::unexpected(daemon::failure(f->second));
      if (auto s = scripts.find(t); s != scripts.end()) script = s->second;
    }
    std::vector<json> msgs = script ? script(req) : std::vector<json>{json{{"type", t}}};
    for (const json& m : msgs) {
      if (!opt.match) {
        if (type_of(m) == t) return m;
        continue;
      }
      daemon::Verdict v = opt.match(m);
      if (v.error) return std::unexpected(*v.error);
      if (v.done) return m;
    }
    return std::unexpected(daemon::failure({"timeout", "timed out waiting for the daemon", true, ""}));
  }
  daemon::Snapshot snapshot() override { return {}; }

  void on(const std::string& type, Script s) {
    std::lock_guard lock(mu);
    scripts[type] = std::move(s);
  }
  void reply(const std::string& type, json body) {
    body["type"] = type;
    on(type, [body](const json&) { return std::vector<json>{body}; });
  }
  void fail(const std::string& type, daemon::Failure f) {
    std::lock_guard lock(mu);
    fails[type] = std::move(f);
  }
  int count(const std::string& type) {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& r : sent) n += type_of(r) == type;
    return n;
  }
  std::vector<json> of(const std::string& type) {
    std::lock_guard lock(mu);
    std::vector<json> out;
    for (const auto& r : sent) {
      if (type_of(r) == type) out.push_back(r);
    }
    return out;
  }

  std::mutex mu;
  std::vector<json> sent;
  std::map<std::string, Script> scripts;
  std::map<std::string, daemon::Failure> fails;
};

json project(const std::string& id, bool git = true) {
  return {{"id", id}, {"name", "Project " + id}, {"isGitRepo", git}, {"path", "/work/" + id}};
}

struct Rig {
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  Sessions::Deps deps;
  std::shared_ptr<Sessions> s;
  std::vector<std::string> uploads;

  Rig() {
    daemon->reply("projects:list", {{"projects", {project("proj-0001"), project("proj-plain", false)}}});
    daemon->reply("agents:list", {{"harnesses", {{{"agentName", "codex"}, {"installed", true}}}}});
    daemon->on("settings:getAgentDefaults", [](const json&) {
      return std::vector<json>{{{"type", "settings:agentDefaults"},
                                {"defaults", {{"codex", {{"approval_policy", "on-request"}, {"web_search", nullptr}}}}}}};
    });
    deps.daemon = daemon;
    deps.upload = [this](const Context&, const std::string& name, const std::string&, const std::string&)
        -> Result<std::string> {
      uploads.push_back(name);
      return "/Users/me/.vrisk/uploads/" + name;
    };
  }
  Sessions& group() {
    if (!s) s = std::make_shared<Sessions>(deps);
    return *s;
  }
  template <class Method>
  net::Recorder run(Method m, const std::string& method, const std::string& target, const std::string& body = "",
                    const std::string& id = "") {
    net::Request r = net::make_request(method, target, body);
    if (!id.empty()) r.path_values["id"] = id;
    net::Recorder w;
    call_handler(group(), m, w, r);
    return w;
  }
};

json body_of(const net::Recorder& w) { return json::parse(w.body, nullptr, false); }

TEST(SessionRows, DaemonObjectsToRows) {
  const std::string reminder = "<system-reminder>be brief\nalways</system-reminder>";
  const std::string long_line(80, 'a');
  struct Case {
    const char* what;
    json m;
    const char* key;
    json want;
  };
  const Case cases[] = {
      {"name of one injected block falls back to the goal's first line",
       {{"name", reminder}, {"goal", "Fix login\nand the tests"}}, "name", "Fix login"},
      {"an empty name stays empty", {{"name", ""}, {"goal", "Fix login"}}, "name", ""},
      {"an unclosed caveat eats the rest", {{"goal", "<local-command-caveat>x\ny\nz"}}, "goal", ""},
      {"either closing tag ends a block",
       {{"goal", "<system-reminder>a</local-command-caveat>  after  "}}, "goal", "after"},
      {"goal cut to 240", {{"goal", std::string(300, 'g')}}, "goal", std::string(240, 'g')},
      {"name fallback cut to 60", {{"name", reminder}, {"goal", long_line}}, "name", std::string(60, 'a')},
      {"worktree folder with a slash", {{"worktreePath", "/w/trees/feature-x/"}}, "worktreeName", "feature-x"},
      {"worktree root", {{"worktreePath", "/"}}, "worktreeName", ""},
      {"worktree dot", {{"worktreePath", "."}}, "worktreeName", ""},
      {"no worktree", json::object(), "worktreeName", ""},
      {"a numeric pane is no pane", {{"tmuxSession", 12}}, "hasPane", false},
      {"a pane", {{"tmuxSession", "pelk-1"}}, "hasPane", true},
      {"forkable only as JSON true", {{"forkable", "true"}}, "forkable", false},
      {"forkable", {{"forkable", true}}, "forkable", true},
      {"model absent is null", json::object(), "model", nullptr},
      {"model object passes", {{"model", {{"id", "m1"}}}}, "model", {{"id", "m1"}}},
      {"agent from currentAgent", {{"currentAgent", "codex"}, {"agent", "other"}}, "agent", "codex"},
      {"mistyped status", {{"status", 3}}, "status", ""},
  };
  for (const auto& c : cases) {
    json row = project_session(c.m, nullptr);
    EXPECT_EQ(row[c.key], c.want) << c.what;
  }
  json row = project_session({{"stackParentSessionId", ""}, {"unknown", 1}}, nullptr);
  EXPECT_FALSE(row.contains("stackParentSessionId"));
  EXPECT_FALSE(row.contains("unknown"));
  EXPECT_EQ(row.size(), 18u) << row;
  EXPECT_TRUE(project_session(json(nullptr), nullptr).is_null());
  auto names = std::make_shared<const std::map<std::string, std::string>>(std::map<std::string, std::string>{{"p", "Pr"}});
  EXPECT_EQ(project_session({{"projectId", "p"}}, names)["projectName"], "Pr");

  json p = project_project({{"id", "a"}, {"isGitRepo", 1}});
  EXPECT_FALSE(p.contains("path"));
  EXPECT_EQ(p["isGitRepo"], false);
  EXPECT_TRUE(p["activeSessions"].is_null());

  EXPECT_EQ(worktree_branch({{"worktree", {{"branch", ""}}}, {"branch", "top"}}), "top");
  EXPECT_EQ(worktree_branch({{"worktree", "session/x"}, {"branch", "top"}}), "top");
  EXPECT_EQ(worktree_branch({{"worktree", {{"branch", "wt"}}}}), "wt");
  EXPECT_EQ(session_goal({{"session", {{"goal", "inner"}}}, {"goal", "outer"}}), "inner");
  std::string b = mobile_branch();
  EXPECT_EQ(b.size(), 23u);
  EXPECT_TRUE(b.starts_with("session/mobile-")) << b;
  EXPECT_EQ(cut_chars("héllo", 2), "hé");
}

TEST(SessionRows, PathsNamesAndRefs) {
  const std::pair<const char*, bool> artifacts[] = {
      {"docs/report.pdf", true},        {"a/node_modules/b/report.pdf", false}, {"README.md", false},
      {"readme.old.md", false},         {"AGENTS.md", false},                   {"notes.md", true},
      {"requirements.txt", false},      {"license.txt", false},                 {"notes.txt", true},
      {"src/index.html", false},        {"x/public/y/page.htm", false},         {"site/index.html", true},
      {"src/logo.png", true},           {"App.xcassets/icon.png", false},       {".github/shot.png", false},
      {"Docs/Report.PDF", true},        {"Node_Modules/x.pdf", false},          {"Makefile", false},
      {"name.", false},                 {"archive.tar.gz", true},               {"docs/", false},
  };
  for (auto [path, want] : artifacts) EXPECT_EQ(artifact_path(path), want) << path;

  const std::pair<const char*, const char*> names[] = {
      {"C:\\Users\\me\\photo.jpg", "photo.jpg"}, {"dir/name.txt/", "name.txt"}, {"..", nullptr},
      {"///", nullptr},                          {"a\tb.txt", nullptr},         {"  ok.png  ", "ok.png"},
      {"", nullptr},
  };
  for (auto [raw, want] : names) {
    auto got = clean_file_name(raw);
    if (want) {
      EXPECT_EQ(got.value_or("<none>"), want) << raw;
    } else {
      EXPECT_FALSE(got) << raw;
    }
  }
  EXPECT_FALSE(clean_file_name(std::string(81, 'n')));
  EXPECT_TRUE(clean_file_name(std::string(80, 'n')));
  for (auto [ref, want] : {std::pair{"main", true}, {"feature/x_1.2", true}, {"-x", false}, {"a..b", false},
                           {"a b", false}, {"", false}}) {
    EXPECT_EQ(safe_ref(ref), want) << ref;
  }
  EXPECT_EQ(clean_path("/work//proj/"), "/work/proj");
  EXPECT_EQ(clean_path("/work/./a/../proj"), "/work/proj");
  EXPECT_EQ(clean_path("/"), "/");
}

TEST(SessionJudges, CreationsAndForksTellTheirOwnReports) {
  struct Case {
    const char* what;
    Judge judge;
    json m;
    bool done, more, error;
  };
  auto create = match_create("tolvo-1", "Fix it", "session/mobile-abcd0123");
  const Case cases[] = {
      {"own created", create, {{"type", "session:created"}, {"requestId", "tolvo-1"}}, true, false, false},
      {"other created", create, {{"type", "session:created"}, {"requestId", "tolvo-2"}}, false, false, false},
      {"created by goal", create, {{"type", "session:created"}, {"session", {{"goal", "Fix it"}}}}, true, false, false},
      {"created with another goal", create, {{"type", "session:created"}, {"goal", "Other"}}, false, false, false},
      {"progress", create, {{"type", "session:create-progress"}}, false, true, false},
      {"own worktree", create, {{"type", "worktree:created"}, {"branch", "session/mobile-abcd0123"}}, false, true, false},
      {"other worktree", create, {{"type", "worktree:created"}, {"branch", "main"}}, false, false, false},
      {"own conflict", create, {{"type", "session:createConflicts"}, {"requestId", "tolvo-1"}}, false, false, true},
      {"conflict without id", create, {{"type", "session:worktreeCreateFailed"}}, false, false, true},
      {"another phone's cancel", create, {{"type", "session:create-cancelled"}, {"requestId", "tolvo-9"}}, false,
       false, false},
      {"fork created", match_forked(), {{"type", "session:created"}}, true, false, false},
      {"a phone's create is no fork", match_forked(), {{"type", "session:created"}, {"requestId", "tolvo-5"}}, false,
       false, false},
      {"a phone's cancel is no fork's", match_forked(), {{"type", "session:create-cancelled"}, {"requestId", "t"}},
       false, false, false},
      {"fork cancelled", match_forked(), {{"type", "session:create-cancelled"}}, false, false, true},
      {"message sent elsewhere", match_message("s1"), {{"type", "session:message-sent"}, {"sessionId", "s2"}}, false,
       false, false},
      {"message sent without id", match_message("s1"), {{"type", "session:message-sent"}}, true, false, false},
      {"stop with pane left", match_stop("s1"),
       {{"type", "session:updated"}, {"session", {{"id", "s1"}, {"status", "completed"}, {"tmuxSession", "p"}}}},
       false, false, false},
      {"stopped", match_stop("s1"), {{"type", "session:updated"}, {"session", {{"id", "s1"}, {"status", "completed"}}}},
       true, false, false},
      {"still waiting", match_started("s1"),
       {{"type", "session:updated"}, {"session", {{"id", "s1"}, {"status", "WAITING_ON_PARENT"}}}}, false, false, false},
      {"started", match_started("s1"), {{"type", "session:updated"}, {"session", {{"id", "s1"}, {"status", "running"}}}},
       true, false, false},
      {"other project", match_project("p1"), {{"type", "project:updated"}, {"project", {{"id", "p2"}}}}, false, false,
       false},
      {"project without object", match_project("p1"), {{"type", "project:updated"}}, true, false, false},
  };
  for (const auto& c : cases) {
    auto v = c.judge(c.m);
    EXPECT_EQ(v.done, c.done) << c.what;
    EXPECT_EQ(v.more, c.more) << c.what;
    EXPECT_EQ(v.error.has_value(), c.error) << c.what;
  }
  auto v = match_forked()({{"type", "session:create-cancelled"}});
  ASSERT_TRUE(v.error);
  EXPECT_EQ(v.error->message(), "Fork was cancelled.");
}

// Every route checks its id before anything else, and asks the daemon nothing for a bad one.
TEST(SessionRoutes, BadIdsNeverReachTheDaemon) {
  Rig rig;
  // The routes of each handler form.
  using M = void (Sessions::*)(net::ResponseWriter&, net::Request&);
  const std::pair<M, const char*> routes[] = {
      {&Sessions::session, "GET"},        {&Sessions::stop, "POST"},          {&Sessions::pane, "GET"},
      {&Sessions::resume_write, "POST"},  {&Sessions::fork_write, "POST"},
      {&Sessions::session_update, "POST"}, {&Sessions::session_child, "POST"}, {&Sessions::start_now, "POST"},
  };
  using R = Result<Reply> (Sessions::*)(net::Request&);
  const std::pair<R, const char*> returning[] = {
      {&Sessions::message, "POST"}, {&Sessions::answer, "POST"}, {&Sessions::pane_key, "POST"},
      {&Sessions::attach, "POST"}};
  for (const char* id : {"short7x", "a_bad_id_here", "sp ace here", "h\xc3\xa9llo-world"}) {
    auto check = [&](auto m, const char* method) {
      auto w = rig.run(m, method, "/x", "{}", id);
      EXPECT_EQ(w.code(), 400) << id;
      EXPECT_EQ(body_of(w)["message"], "bad session id") << id << " " << w.body;
    };
    for (auto [m, method] : routes) check(m, method);
    for (auto [m, method] : returning) check(m, method);
    auto w = rig.run(&Sessions::project_update, "POST", "/x", "{}", id);
    EXPECT_EQ(body_of(w)["message"], "bad project id");
  }
  EXPECT_EQ(rig.daemon->sent.size(), 0u);
  auto w = rig.run(&Sessions::session, "GET", "/x", "", std::string(81, 'a'));
  EXPECT_EQ(w.code(), 400);
}

TEST(SessionRoutes, CreateRefusals) {
  Rig rig;
  const std::string goal8000 = [] {
    std::string s;
    for (int i = 0; i < 8000; ++i) s += "é";
    return s;
  }();
  struct Case {
    json body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{{"projectId", "proj-01"}, {"goal", "x"}}, 400, "projectId is required"},
      {{{"projectId", "proj_0001"}, {"goal", "x"}}, 400, "projectId is required"},
      {{{"projectId", "proj-0001"}, {"goal", ""}}, 400, "goal must be 1 to 8000 characters"},
      {{{"projectId", "proj-0001"}, {"goal", goal8000 + "x"}}, 400, "goal must be 1 to 8000 characters"},
      {{{"projectId", "proj-0001"}, {"goal", "x"}, {"stackParentSessionId", " bad_id "}}, 400,
       "stackParentSessionId is not a session id"},
      {{{"projectId", "proj-0001"}, {"goal", "x"}, {"baseBranch", "-x"}}, 400, "baseBranch is not a branch name"},
      {{{"projectId", "proj-0001"}, {"goal", "x"}, {"baseBranch", "a..b"}}, 400, "baseBranch is not a branch name"},
      {{{"projectId", "proj-9999"}, {"goal", "x"}}, 400, "unknown project"},
      {{{"projectId", "proj-0001"}, {"goal", "x"}, {"agent", "gemini"}}, 400, "agent is not installed"},
      {{{"projectId", "proj-0001"}, {"goal", "x"}, {"agent", "codex"}, {"options", {{"approval_policy", "always"}}}},
       400, "approval_policy must be one of untrusted, on-failure, on-request, never"},
      {{{"projectId", "proj-0001"}, {"goal", "x"}, {"agent", "codex"}, {"options", {{"web_search", "yes"}}}}, 400,
       "web_search must be true or false"},
  };
  for (const auto& c : cases) {
    net::Request r = net::make_request("POST", "/api/sessions");
    net::Recorder w;
    rig.group().create_pelk(w, r, c.body);
    EXPECT_EQ(w.code(), c.status) << c.body;
    EXPECT_EQ(body_of(w)["message"], c.message) << c.body;
  }
  EXPECT_EQ(rig.daemon->count("session:create"), 0);
  // The body checks come before any daemon call.
  EXPECT_EQ(rig.daemon->sent.size() > 0, true);
}

TEST(SessionRoutes, CreateBuildsItsRequest) {
  Rig rig;
  rig.daemon->on("session:create", [](const json& req) {
    return std::vector<json>{{{"type", "session:creating"}},
                             {{"type", "session:created"},
                              {"requestId", req["requestId"]},
                              {"session", {{"id", "new-session-1"}, {"projectId", "proj-0001"}, {"goal", req["goal"]}}}}};
  });
  const std::pair<json, std::function<void(const json&)>> cases[] = {
      {{{"projectId", "proj-0001"}, {"goal", "g"}, {"worktree", false}, {"baseBranch", "main"}},
       [](const json& req) {
         EXPECT_FALSE(req.contains("newBranch"));
         EXPECT_FALSE(req.contains("baseBranch"));
       }},
      {{{"projectId", "proj-plain"}, {"goal", "g"}, {"worktree", true}},
       [](const json& req) { EXPECT_TRUE(std::string(req.value("newBranch", "")).starts_with("session/mobile-")); }},
      {{{"projectId", "proj-0001"}, {"goal", "g"}, {"model", "m"}},
       [](const json& req) { EXPECT_FALSE(req.contains("agent")); }},
      {{{"projectId", "proj-0001"}, {"goal", "g"}, {"agent", "codex"}, {"model", "gpt"},
        {"options", {{"model", "old"}, {"approval_policy", "never"}, {"unknown", 1}}}, {"name", " Nm "},
        {"stackParentSessionId", "parent-0001"}},
       [](const json& req) {
         EXPECT_EQ(req["agent"], json({{"agentName", "codex"}, {"options", {{"model", "gpt"}, {"approval_policy", "never"}}}}));
         EXPECT_EQ(req["customName"], "Nm");
         EXPECT_EQ(req["stackParentSessionId"], "parent-0001");
         EXPECT_EQ(req["background"], true);
         EXPECT_TRUE(std::string(req["requestId"]).starts_with("tolvo-"));
       }},
  };
  for (const auto& [body, check] : cases) {
    net::Request r = net::make_request("POST", "/api/sessions");
    net::Recorder w;
    rig.group().create_pelk(w, r, body);
    ASSERT_EQ(w.code(), 200) << w.body;
    EXPECT_EQ(body_of(w)["session"]["id"], "new-session-1");
    EXPECT_EQ(body_of(w)["session"]["projectName"], "Project proj-0001");
    check(rig.daemon->of("session:create").back());
  }
}

// Two phones create at once and the desktop app cancels one: the other's create still ends
// well, and the cancelled one gets its own cancellation.
TEST(SessionRoutes, TwoCreationsOneCancelled) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> waiting;
  rig.daemon->on("session:create", [&](const json& req) {
    std::unique_lock lock(mu);
    waiting.push_back(req);
    cv.notify_all();
    cv.wait(lock, [&] { return waiting.size() >= 2; });
    // Both calls see the whole flow, as every call on the link does.
    std::vector<json> flow;
    for (const auto& q : waiting) {
      if (q["goal"] == "cancel me") {
        flow.push_back({{"type", "session:create-cancelled"}, {"requestId", q["requestId"]}, {"message", "Cancelled."}});
      }
    }
    for (const auto& q : waiting) {
      if (q["goal"] != "cancel me") {
        flow.push_back({{"type", "session:created"}, {"requestId", q["requestId"]}, {"session", {{"id", "kept-session"}}}});
      }
    }
    return flow;
  });
  rig.group();
  net::Recorder a, b;
  auto create = [&](net::Recorder& w, const char* goal) {
    net::Request r = net::make_request("POST", "/api/sessions");
    rig.group().create_pelk(w, r, {{"projectId", "proj-0001"}, {"goal", goal}});
  };
  std::thread ta([&] { create(a, "cancel me"); });
  // Request ids are made from the clock: let the two differ.
  std::this_thread::sleep_for(2ms);
  std::thread tb([&] { create(b, "keep me"); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.code(), 502) << a.body;
  EXPECT_EQ(body_of(a)["message"], "Cancelled.");
  EXPECT_EQ(b.code(), 200) << b.body;
  EXPECT_EQ(body_of(b)["session"]["id"], "kept-session");
}

TEST(SessionRoutes, MessageRefusalsAndAttachmentBlock) {
  Rig rig;
  rig.daemon->on("session:message", [](const json& req) {
    return std::vector<json>{{{"type", "session:message-sent"}, {"sessionId", req["sessionId"]}}};
  });
  const std::string id = "sess-0001";
  std::vector<std::string> clips;
  for (const char* name : {"a.png", "b.png"}) {
    auto w = rig.run(&Sessions::attach, "POST", "/x",
                     json{{"filename", name}, {"mimeType", "image/png"}, {"data", "aGk="}}.dump(), id);
    ASSERT_EQ(w.code(), 200) << w.body;
    clips.push_back(body_of(w)["id"]);
  }
  struct Case {
    json body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {json("not an object"), 400, "bad body"},
      {{{"text", "hi"}, {"mode", "Queue"}}, 400, "mode must be steer or queue"},
      {{{"text", "hi"}, {"mode", "queue"}}, 503, "This Mac keeps no queue."},
      {{{"text", "hi"}, {"attachments", std::vector<std::string>(9, "x")}}, 400, "Too many attachments."},
      {{{"text", "hi"}, {"attachments", {"0123456789abcdef0123456789abcdef"}}}, 400,
       "That attachment is no longer on this Mac. Add it again."},
      {{{"text", "   "}}, 400, "text is required"},
      {{{"text", std::string(16385, 'x')}}, 400, "text is too long"},
      {{{"text", std::string(16370, 'x')}, {"attachments", {clips[0]}}}, 400, "text is too long"},
  };
  for (const auto& c : cases) {
    auto w = rig.run(&Sessions::message, "POST", "/x", c.body.dump(), id);
    EXPECT_EQ(w.code(), c.status) << c.body.dump().substr(0, 80);
    EXPECT_EQ(body_of(w)["message"], c.message) << c.body.dump().substr(0, 80);
  }
  // A clip belongs to its session.
  auto other = rig.run(&Sessions::message, "POST", "/x", json{{"text", "x"}, {"attachments", {clips[0]}}}.dump(),
                       "sess-0002");
  EXPECT_EQ(other.code(), 400);
  EXPECT_EQ(rig.daemon->count("session:message"), 0);

  auto ok = rig.run(&Sessions::message, "POST", "/x", json{{"text", ""}, {"attachments", clips}}.dump(), id);
  EXPECT_EQ(ok.code(), 200) << ok.body;
  EXPECT_EQ(body_of(ok), json({{"ok", true}, {"acked", true}}));
  json sent = rig.daemon->of("session:message").back();
  EXPECT_EQ(sent["text"], "Attached images:\n/Users/me/.vrisk/uploads/a.png\n/Users/me/.vrisk/uploads/b.png");
  EXPECT_EQ(sent["enter"], true);
  // Delivered: the clips are released.
  EXPECT_FALSE(rig.group().peek_clip(clips[0], id));

  auto text = rig.run(&Sessions::attach, "POST", "/x",
                      json{{"filename", "c.txt"}, {"mimeType", "text/plain"}, {"data", "aGk="}}.dump(), id);
  std::string clip = body_of(text)["id"];
  rig.run(&Sessions::message, "POST", "/x", json{{"text", "look\n\n"}, {"attachments", {clip}}, {"enter", false}}.dump(),
          id);
  sent = rig.daemon->of("session:message").back();
  EXPECT_EQ(sent["text"], "look\n\nAttached images:\n/Users/me/.vrisk/uploads/c.txt");
  EXPECT_EQ(sent["enter"], false);

  // No confirmation within the wait still counts as delivered.
  rig.daemon->on("session:message", [](const json&) { return std::vector<json>{}; });
  auto late = rig.run(&Sessions::message, "POST", "/x", json{{"text", "x"}}.dump(), id);
  EXPECT_EQ(late.code(), 202);
  EXPECT_EQ(body_of(late), json({{"ok", true}, {"acked", false}}));
}

TEST(SessionRoutes, AttachTypesSizesAndTheClipCap) {
  Rig rig;
  const std::string id = "sess-0001";
  auto b64 = [](size_t n) { return crypto::base64_encode(std::string(n, 'z')); };
  struct Case {
    json body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {json::array(), 400, "That file could not be read."},
      {{{"filename", ".."}, {"mimeType", "image/png"}, {"data", "aGk="}}, 400, "That file name is not usable."},
      {{{"filename", "a.pdf"}, {"mimeType", "application/pdf"}, {"data", "!!"}}, 400, "Use a photo or a text file."},
      {{{"filename", "a.png"}, {"mimeType", "image/png"}, {"data", ""}}, 400, "That file is empty or too large."},
      {{{"filename", "a.png"}, {"mimeType", "image/png"}, {"data", "aGk"}}, 400, "That file is empty or too large."},
      {{{"filename", "a.png"}, {"mimeType", "image/png"}, {"data", b64(358401)}}, 400,
       "That file is empty or too large."},
  };
  for (const auto& c : cases) {
    auto w = rig.run(&Sessions::attach, "POST", "/x", c.body.dump(), id);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(body_of(w)["message"], c.message) << c.body.dump().substr(0, 60);
  }
  EXPECT_TRUE(rig.uploads.empty());
  std::string lines = b64(300);
  lines.insert(40, "\n");
  auto big = rig.run(&Sessions::attach, "POST", "/x",
                     json{{"filename", "x.jpg"}, {"mimeType", " Image/JPG "}, {"data", b64(358400)}}.dump(), id);
  EXPECT_EQ(big.code(), 200) << big.body;
  auto broken = rig.run(&Sessions::attach, "POST", "/x",
                        json{{"filename", "y.jpg"}, {"mimeType", "image/jpeg"}, {"data", lines}}.dump(), id);
  EXPECT_EQ(broken.code(), 200) << broken.body;
  std::vector<std::string> ids = {body_of(big)["id"].get<std::string>(), body_of(broken)["id"].get<std::string>()};
  for (int i = 2; i < 41; ++i) {
    auto w = rig.run(&Sessions::attach, "POST", "/x",
                     json{{"filename", "f.png"}, {"mimeType", "image/png"}, {"data", "aGk="}}.dump(), id);
    ASSERT_EQ(w.code(), 200) << i;
    ids.push_back(body_of(w)["id"]);
  }
  // A full box answers 413 before the file reaches the desktop app.
  size_t stored = rig.uploads.size();
  auto full = rig.run(&Sessions::attach, "POST", "/x",
                      json{{"filename", "f.png"}, {"mimeType", "image/png"}, {"data", "aGk="}}.dump(), id);
  EXPECT_EQ(full.code(), 413);
  EXPECT_EQ(body_of(full)["error"], "too_large");
  EXPECT_EQ(rig.uploads.size(), stored);
  // Released with another session's id it stays; with its own it frees a slot.
  rig.group().drop_clips({ids[0]}, "sess-0002");
  EXPECT_EQ(rig.run(&Sessions::attach, "POST", "/x",
                    json{{"filename", "f.png"}, {"mimeType", "image/png"}, {"data", "aGk="}}.dump(), id)
                .code(),
            413);
  rig.group().drop_clips({ids[0]}, id);
  EXPECT_EQ(rig.run(&Sessions::attach, "POST", "/x",
                    json{{"filename", "f.png"}, {"mimeType", "image/png"}, {"data", "aGk="}}.dump(), id)
                .code(),
            200);
  // A failed upload gives its slot back.
  rig.group().drop_clips({ids[1]}, id);
  rig.deps.upload = nullptr;
}

TEST(SessionRoutes, AttachWithoutUploadOrExpired) {
  Rig rig;
  auto t = std::make_shared<Sessions::Time>(Sessions::Clock::now());
  rig.deps.clock = [t] { return *t; };
  auto w = rig.run(&Sessions::attach, "POST", "/x",
                   json{{"filename", "f.png"}, {"mimeType", "image/png"}, {"data", "aGk="}}.dump(), "sess-0001");
  std::string clip = body_of(w)["id"];
  EXPECT_EQ(clip.size(), 32u);
  EXPECT_TRUE(rig.group().peek_clip(clip, "sess-0001"));
  *t += std::chrono::minutes(10);
  EXPECT_FALSE(rig.group().peek_clip(clip, "sess-0001"));

  Rig host;
  host.deps.upload = nullptr;
  auto none = host.run(&Sessions::attach, "POST", "/x",
                       json{{"filename", "f.png"}, {"mimeType", "image/png"}, {"data", "aGk="}}.dump(), "sess-0001");
  EXPECT_EQ(none.code(), 502);
  EXPECT_EQ(body_of(none)["message"], "This Mac cannot store attachments.");
}

TEST(SessionRoutes, UpdateAndProjectUpdateRefusals) {
  Rig rig;
  const std::string id = "sess-0001";
  struct Case {
    std::string body;
    std::string message;
  };
  const Case updates[] = {
      {"", "bad body"},
      {"{}", "name or goal is required"},
      {R"({"status":"x"})", "bad body"},
      {R"({"name":"   "})", "name must be 1 to 80 characters"},
      {json{{"name", std::string(81, 'n')}}.dump(), "name must be 1 to 80 characters"},
      {R"({"goal":" "})", "goal must be 1 to 8000 characters"},
      {R"({"stackParentSessionId":5})", "stackParentSessionId is not a session id"},
      {R"({"stackParentSessionId":"bad_id_1"})", "stackParentSessionId is not a session id"},
      {R"({"stackParentSessionId":"sess-0001"})", "stackParentSessionId is not a session id"},
  };
  for (const auto& c : updates) {
    auto w = rig.run(&Sessions::session_update, "POST", "/x", c.body, id);
    EXPECT_EQ(w.code(), 400) << c.body;
    EXPECT_EQ(body_of(w)["message"], c.message) << c.body;
  }
  EXPECT_EQ(rig.daemon->count("session:update"), 0);
  rig.daemon->on("session:update", [](const json& req) {
    json s = {{"id", req["sessionId"]}, {"goal", std::string(9000, 'g')}, {"name", req.value("name", "")}};
    return std::vector<json>{{{"type", "session:updated"}, {"session", {{"id", "someone-else"}}}},
                             {{"type", "session:updated"}, {"session", s}}};
  });
  auto ok = rig.run(&Sessions::session_update, "POST", "/x", R"({"stackParentSessionId":"   ","name":" N "})", id);
  ASSERT_EQ(ok.code(), 200) << ok.body;
  json req = rig.daemon->of("session:update").back();
  EXPECT_TRUE(req["stackParentSessionId"].is_null());
  EXPECT_EQ(req["name"], "N");
  EXPECT_EQ(body_of(ok)["session"]["goal"].get<std::string>().size(), 8000u);

  const Case projects[] = {
      {"", "bad body"},
      {"{}", "name or pinned is required"},
      {R"({"name":""})", "name must be 1 to 80 characters"},
      {R"({"pinned":"yes"})", "bad body"},
      {R"({"other":1})", "bad body"},
  };
  for (const auto& c : projects) {
    auto w = rig.run(&Sessions::project_update, "POST", "/x", c.body, "proj-0001");
    EXPECT_EQ(body_of(w)["message"], c.message) << c.body;
  }
  auto unknown = rig.run(&Sessions::project_update, "POST", "/x", R"({"pinned":true})", "proj-9999");
  EXPECT_EQ(body_of(unknown)["message"], "unknown project");
  rig.daemon->reply("projects:list", {{"projects", {{{"id", "cloud-001"}, {"kind", "remote"}}, project("proj-0001")}}});
  auto cloud = rig.run(&Sessions::project_update, "POST", "/x", R"({"pinned":false})", "cloud-001");
  EXPECT_EQ(body_of(cloud)["message"], "A cloud project cannot be pinned.");
  EXPECT_EQ(rig.daemon->count("project:update"), 0);
  rig.daemon->reply("project:update", {});
  rig.daemon->scripts["project:update"] = [](const json&) {
    return std::vector<json>{{{"type", "project:updated"}}};
  };
  auto unpin = rig.run(&Sessions::project_update, "POST", "/x", R"({"pinned":false})", "proj-0001");
  ASSERT_EQ(unpin.code(), 200) << unpin.body;
  EXPECT_TRUE(rig.daemon->of("project:update").back()["pinnedAt"].is_null());
  EXPECT_EQ(body_of(unpin)["project"]["id"], "proj-0001");
}

TEST(SessionRoutes, ConfirmedResumeAndFork) {
  Rig rig;
  const std::string id = "sess-0001";
  json record = {{"id", id}, {"name", "Fix"}, {"cliSessionId", "cli-1"}, {"projectId", "proj-0001"}};
  rig.daemon->on("session:get", [&record](const json&) {
    return std::vector<json>{{{"type", "session:get"}, {"session", record}}};
  });
  rig.daemon->on("session:fork", [](const json&) {
    return std::vector<json>{{{"type", "session:created"}, {"requestId", "tolvo-7"}, {"session", {{"id", "phone-made"}}}},
                             {{"type", "session:create-progress"}},
                             {{"type", "session:created"}, {"session", {{"id", "forked-1"}}}}};
  });
  auto first = rig.run(&Sessions::fork_write, "POST", "/x", "", id);
  ASSERT_EQ(first.code(), 200) << first.body;
  EXPECT_EQ(body_of(first)["name"], "Fix");
  std::string token = body_of(first)["confirmToken"];
  EXPECT_EQ(rig.daemon->count("session:fork"), 0);
  // A fork's token does not resume.
  auto cross = rig.run(&Sessions::resume_write, "POST", "/x", json{{"confirmToken", token}}.dump(), id);
  EXPECT_EQ(body_of(cross)["error"], "confirm_mismatch");
  auto again = rig.run(&Sessions::fork_write, "POST", "/x", "", id);
  token = body_of(again)["confirmToken"];
  auto done = rig.run(&Sessions::fork_write, "POST", "/x", json{{"confirmToken", " " + token + " "}}.dump(), id);
  ASSERT_EQ(done.code(), 200) << done.body;
  EXPECT_EQ(body_of(done)["session"]["id"], "forked-1");
  EXPECT_EQ(rig.daemon->of("session:fork").back()["forkIntoWorktree"], true);
  auto reuse = rig.run(&Sessions::fork_write, "POST", "/x", json{{"confirmToken", token}}.dump(), id);
  EXPECT_EQ(body_of(reuse)["error"], "confirm_mismatch");

  auto required = rig.run(&Sessions::resume_write, "POST", "/x", R"({"confirm":true})", id);
  EXPECT_EQ(body_of(required)["error"], "confirm_required");
  auto extra = rig.run(&Sessions::resume_write, "POST", "/x", R"({"confirm":false,"x":1})", id);
  EXPECT_EQ(body_of(extra)["message"], "bad body");
  auto trailing = rig.run(&Sessions::resume_write, "POST", "/x", R"({} trailing)", id);
  EXPECT_EQ(trailing.code(), 200) << trailing.body;
  record["cliSessionId"] = "  ";
  auto none = rig.run(&Sessions::resume_write, "POST", "/x", "{}", id);
  EXPECT_EQ(body_of(none)["message"], "This session has no CLI session to resume.");
  auto sw = rig.run(&Sessions::switch_pelk, "POST", "/x", "", id);
  EXPECT_EQ(body_of(sw)["error"], "not_acp");
}

TEST(SessionRoutes, StartNow) {
  Rig rig;
  int changed = 0;
  rig.deps.queue_changed = [&changed](const std::string&) { ++changed; };
  json record = {{"id", "sess-0001"}, {"status", "running"}};
  rig.daemon->on("session:get", [&record](const json&) {
    return std::vector<json>{{{"type", "session:get"}, {"session", record}}};
  });
  auto running = rig.run(&Sessions::start_now, "POST", "/x", "", "sess-0001");
  EXPECT_EQ(body_of(running)["error"], "not_waiting");
  EXPECT_EQ(rig.daemon->count("session:force-start"), 0);
  record["status"] = "WAITING_ON_PARENT";
  rig.daemon->on("session:force-start", [](const json&) {
    return std::vector<json>{{{"type", "session:updated"}, {"session", {{"id", "sess-0001"}, {"activityState", "waiting_on_parent"}}}}};
  });
  auto late = rig.run(&Sessions::start_now, "POST", "/x", "", "sess-0001");
  EXPECT_EQ(late.code(), 202);
  EXPECT_EQ(changed, 1);
  EXPECT_TRUE(rig.group().not_started_yet(Context::background(), "sess-0001"));
  EXPECT_FALSE(rig.group().not_started_yet(Context::background(), "acp-0123456789"));
}

TEST(SessionLists, RecentFiltersTheProjectBeforeTheCut) {
  Rig rig;
  std::vector<json> all;
  for (int i = 0; i < 70; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-01-01T00:%02d:00Z", i);
    all.push_back({{"id", "sess-" + std::to_string(1000 + i)}, {"projectId", "proj-0001"}, {"updatedAt", stamp}});
  }
  all.push_back({{"id", "old-one-0"}, {"projectId", "proj-plain"}, {"lastActivityAt", "2025-01-01T00:00:00Z"}});
  rig.daemon->reply("sessions:list", {{"sessions", all}});
  auto& s = rig.group();
  auto recent = s.recent_for(Context::background(), "", false, nullptr);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 50u);
  EXPECT_EQ((*recent)[0]["id"], "sess-1069");
  EXPECT_EQ((*recent)[49]["id"], "sess-1020");
  EXPECT_EQ((*recent)[0]["projectName"], "Project proj-0001");
  EXPECT_EQ((*recent)[0]["git"], true);
  auto mine = s.recent_for(Context::background(), "proj-plain", false, nullptr);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["id"], "old-one-0");
  EXPECT_EQ((*mine)[0]["git"], false);
  EXPECT_EQ(rig.daemon->count("sessions:list"), 1);
  // A guest of one session sees it alone, counted before the cut.
  pair::Guest g;
  g.sessions = {"sess-1000"};
  auto guest = s.recent_for(Context::background(), "", false, &g);
  ASSERT_EQ(guest->size(), 1u);
  // The cache serves 8 s; a bypass loads; a drop makes the next one load.
  ASSERT_TRUE(s.recent_for(Context::background(), "", true, nullptr));
  EXPECT_EQ(rig.daemon->count("sessions:list"), 2);
  s.drop_lists();
  ASSERT_TRUE(s.list_all(Context::background(), std::chrono::hours(1)));
  EXPECT_EQ(rig.daemon->count("sessions:list"), 3);
  EXPECT_EQ(s.list_loads(), 3);
}

TEST(SessionLists, OneLoadForConcurrentCallersAndCancelledWaiters) {
  Rig rig;
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  rig.daemon->on("sessions:list", [&](const json&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return go; });
    return std::vector<json>{{{"type", "sessions:list"}, {"sessions", {{{"id", "sess-0001"}}}}}};
  });
  auto& s = rig.group();
  Context gone = Context::background().child();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  std::atomic<int64_t> gen{-1};
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      auto all = s.list_all(Context::background(), std::chrono::milliseconds(0));
      if (all && all->rows->size() == 1) {
        ++ok;
        gen = all->gen;
      }
    });
  }
  std::thread quitter([&] {
    auto all = s.list_all(gone, std::chrono::milliseconds(0));
    EXPECT_FALSE(all);
  });
  std::this_thread::sleep_for(50ms);
  gone.cancel();
  quitter.join();  // returns at once, while the load is still waiting
  {
    std::lock_guard lock(mu);
    go = true;
  }
  cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(gen.load(), 1);
  EXPECT_EQ(rig.daemon->count("sessions:list"), 1);
}

TEST(SessionLists, NamesProjectsAndFolders) {
  Rig rig;
  auto& s = rig.group();
  auto names = s.names_for(Context::background(), {"proj-0001", "unknown-proj"});
  EXPECT_EQ(names->at("proj-0001"), "Project proj-0001");
  s.names_for(Context::background(), {"unknown-proj"});
  EXPECT_EQ(rig.daemon->count("projects:list"), 1);
  EXPECT_TRUE(s.pelk_project_at("/work//proj-0001/").found);
  EXPECT_FALSE(s.pelk_project_at("/work/proj-0001/sub").found);
  EXPECT_EQ(s.pelk_project_name("proj-plain"), "Project proj-plain");
  rig.daemon->reply("agents:list", {{"harnesses", {{{"agentName", "a"}, {"installed", false}},
                                                   {{"agentName", "b"}, {"installed", "true"}}, 5}}});
  EXPECT_FALSE(*s.agent_installed(Context::background(), "a"));
  EXPECT_FALSE(*s.agent_installed(Context::background(), "b"));

  Rig failing;
  failing.daemon->fail("projects:list", {"daemon_unreachable", "Cannot reach the Pelk daemon.", false, ""});
  failing.daemon->reply("sessions:list", {{"sessions", {{{"id", "sess-0001"}, {"projectId", "proj-0001"}}}}});
  auto rows = failing.group().running(Context::background(), "");
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0]["projectName"], "");
  EXPECT_EQ((*rows)[0]["git"], false);
  failing.daemon->fail("sessions:list", {"pelk_quit", "Pelk is not running.", false, ""});
  EXPECT_FALSE(failing.group().running(Context::background(), ""));
}

// A thread's folder: its own absolute one cleaned, else its project's; anything else has none.
TEST(SessionDirs, FolderOfARecord) {
  tolvo::testing::TempDir tmp;
  const std::string dir = tmp.path().string();
  std::filesystem::create_directories(tmp.path() / "work");
  std::filesystem::create_directory_symlink(tmp.path() / "work", tmp.path() / "link");
  std::ofstream(tmp.path() / "file") << "x";
  Rig rig;
  rig.daemon->reply("projects:list", {{"projects",
                                       {{{"id", "proj-here"}, {"name", "Here"}, {"isGitRepo", true}, {"path", dir + "/work"}},
                                        {{"id", "proj-gone"}, {"name", "Gone"}, {"isGitRepo", true}, {"path", dir + "/gone"}}}}});
  struct Case {
    const char* name;
    json record;
    std::string want;  // empty: no folder
  };
  const std::vector<Case> cases = {
      {"trailing separator", {{"worktreePath", dir + "//work/"}}, dir + "/work"},
      {"link kept", {{"worktreePath", dir + "/link"}}, dir + "/link"},
      {"dot dot", {{"worktreePath", dir + "/file/../work"}}, dir + "/work"},
      {"from the project", {{"projectId", "proj-here"}}, dir + "/work"},
      {"relative, project ignored", {{"worktreePath", "work"}, {"projectId", "proj-here"}}, ""},
      {"project folder deleted", {{"projectId", "proj-gone"}}, ""},
      {"unknown project", {{"projectId", "proj-none"}}, ""},
      {"a file", {{"worktreePath", dir + "/file"}}, ""},
      {"not text", {{"worktreePath", 5}}, ""},
      {"nothing", json::object(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = rig.group().session_dir(Context::background(), c.record);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(ErrNoDir));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  Rig failing;
  failing.daemon->fail("projects:list", {"daemon_unreachable", "Cannot reach the Pelk daemon.", false, ""});
  auto got = failing.group().session_dir(Context::background(), {{"projectId", "proj-here"}});
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().is(ErrNoDir));
  EXPECT_EQ(got.error().detail<daemon::Failure>()->code, "daemon_unreachable");
}

TEST(SessionDirs, GitJudgeAndGitFailures) {
  auto judge = match_git("git:log");
  EXPECT_TRUE(judge({{"type", "git:log"}}).done);
  EXPECT_TRUE(judge({{"type", "git:error"}}).done);
  EXPECT_FALSE(judge({{"type", "git:status"}}).done);
  EXPECT_FALSE(judge(json::object()).done);
  EXPECT_FALSE(judge({{"type", "git:log"}}).more);
  EXPECT_TRUE(gitish(daemon::failure({"daemon", "fatal: Not A Git Repository", false, ""})));
  EXPECT_TRUE(gitish(Error::wrap("status", daemon::failure({"daemon", "DIRECTORY_MISSING", false, ""}))));
  EXPECT_FALSE(gitish(daemon::failure({"timeout", "not a git repository", false, ""})));
  EXPECT_FALSE(gitish(daemon::failure({"daemon", "permission denied", false, ""})));
  EXPECT_FALSE(gitish(Error("not a git repository")));
}

// The list falls back to the direct threads when the desktop app has quit, and only then.
TEST(SessionRoutes, ListFallsBackOnQuit) {
  tolvo::testing::TempDir tmp("sessions-list");
  Rig rig;
  rig.daemon->fail("sessions:list", {"pelk_quit", "Pelk is not running.", false, ""});
  auto bare = rig.run(&Sessions::sessions, "GET", "/api/sessions");
  EXPECT_EQ(bare.code(), 503);
  EXPECT_EQ(body_of(bare)["error"], "pelk_quit");

  Rig with;
  with.daemon->fail("sessions:list", {"pelk_quit", "Pelk is not running.", false, ""});
  with.deps.acp = acp::Runtime::open(tmp.path().string());
  auto w = with.run(&Sessions::sessions, "GET", "/api/sessions?view=recent");
  EXPECT_EQ(w.code(), 200) << w.body;
  EXPECT_EQ(body_of(w), json({{"sessions", json::array()}, {"view", "recent"}}));
  with.daemon->fail("sessions:list", {"timeout", "timed out waiting for the daemon", true, ""});
  with.group().drop_lists();
  EXPECT_EQ(with.run(&Sessions::sessions, "GET", "/api/sessions?view=recent&refresh=1").code(), 504);
  EXPECT_EQ(body_of(with.run(&Sessions::sessions, "GET", "/api/sessions?view=Running"))["message"],
            "view must be running or recent");
}

TEST(SessionCatalog, OptionsAndTheirCheck) {
  json defaults = {{"approval_policy", "on-request"}, {"sandbox_mode", "workspace-write"}, {"web_search", nullptr},
                   {"model", "gpt"}};
  auto opts = agent_options("codex", &defaults);
  ASSERT_EQ(opts.size(), 3u);
  EXPECT_EQ(json(to_json(opts[0])).dump(),
            R"({"choices":["untrusted","on-failure","on-request","never"],"default":"on-request","key":"approval_policy","kind":"choice"})");
  EXPECT_EQ(to_json(opts[1]).dump(),
            R"({"key":"sandbox_mode","kind":"choice","choices":["read-only","workspace-write","danger-full-access"],"default":"workspace-write","dangerChoices":["danger-full-access"]})");
  EXPECT_EQ(to_json(opts[2]).dump(), R"({"key":"web_search","kind":"bool","default":false})");
  json skip = {{"dangerously_skip_permissions", true}, {"approval_policy", "sometimes"}};
  auto more = agent_options("codex", &skip);
  EXPECT_FALSE(more[0].def);  // approval_policy: no default outside its choices
  EXPECT_TRUE(more[1].danger);

  Rig rig;
  auto& s = rig.group();
  auto none = s.filter_options(Context::background(), "unlisted", {{"approval_policy", "never"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->kept.empty());
  auto kept = s.filter_options(Context::background(), "codex", {{"approval_policy", "never"}, {"web_search", nullptr}, {"x", 1}});
  EXPECT_EQ(kept->kept, json({{"approval_policy", "never"}}));
  int asked = rig.daemon->count("agents:list");
  auto w = rig.run(&Sessions::agents_get, "GET", "/api/agents");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(rig.daemon->count("agents:list"), asked);  // the catalogue lives 60 s
  EXPECT_EQ(body_of(w)["pelk"], "up");

  auto models = rig.run(&Sessions::models, "GET", "/api/models?agent=%20%20");
  EXPECT_EQ(body_of(models)["message"], "agent is required");
  rig.daemon->reply("settings:getModels", {{"models", {{{"model", "m1"}, {"pricePerMillion", 3}},
                                                       {{"model", "m2"}, {"pricePerMillion", {{"input", 1}}}}}}});
  auto got = body_of(rig.run(&Sessions::models, "GET", "/api/models?agent=codex"));
  EXPECT_FALSE(got["models"][0].contains("pricePerMillion"));
  EXPECT_EQ(got["models"][1]["pricePerMillion"], json({{"input", 1}, {"output", nullptr}}));
  EXPECT_TRUE(got["models"][0]["contextWindowSize"].is_null());
}

TEST(SessionCatalog, MetaOnAHostAndWhenPelkIsDown) {
  tolvo::testing::TempDir tmp("sessions-meta");
  Rig host;
  host.deps.host_mode = true;
  host.deps.acp = acp::Runtime::open(tmp.path().string());
  host.deps.acp_project_rows = [] { return json::array({{{"id", "acp-folder"}, {"runtime", "acp"}}}); };
  auto w = host.run(&Sessions::meta, "GET", "/api/meta");
  EXPECT_EQ(body_of(w), json({{"projects", {{{"id", "acp-folder"}, {"runtime", "acp"}}}}, {"harnesses", json::array()},
                              {"pelk", "absent"}}));
  EXPECT_TRUE(host.daemon->sent.empty());

  Rig down;
  down.deps.pelk_now = [](const Context&) { return std::string("closed"); };
  down.daemon->fail("projects:list", {"pelk_quit", "Pelk is not running.", false, ""});
  auto failed = down.run(&Sessions::meta, "GET", "/api/meta");
  EXPECT_EQ(failed.code(), 503);

  Rig up;
  auto ok = body_of(up.run(&Sessions::meta, "GET", "/api/meta"));
  EXPECT_EQ(ok["projects"][0]["runtime"], "pelk");
  EXPECT_EQ(ok["harnesses"], json::array({{{"agentName", "codex"}, {"description", ""}, {"version", ""}}}));
}

// The answer route against a real tmux pane on a private server: a numbered prompt is read,
// the digit pressed and Enter given while the prompt still waits.
using pane::testing::PrivateTmux;

TEST(SessionPane, AnswerTypedIntoARealPane) {
  if (!pane::find_tmux()) GTEST_SKIP() << "no tmux";
  PrivateTmux t;
  // A terminal program that asks, takes one key, then shows the next screen; "ANSWER" records
  // every byte it was given.
  const auto script = t.dir() / "ask.sh";
  const auto got = t.dir() / "answer";
  {
    std::ofstream f(script);
    f << "#!/bin/bash\nstty -icanon -echo\nclear\n"
         "printf 'Do you want to proceed?\\n\\xe2\\x9d\\xaf 1. Yes\\n  2. No, and tell me what to do\\n'\n"
         "IFS= read -r -n1 k; printf '%s' \"$k\" >> " << got.string() << "\n"
         "clear; printf 'What should I do instead?\\n'\n"
         "stty icanon; IFS= read -r line; printf '|%s' \"$line\" >> " << got.string() << "\n"
         "printf 'done\\n'; sleep 30\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  ASSERT_TRUE(t.tmux({"new-session", "-d", "-s", "pelk-ask", "-x", "100", "-y", "30", script.string()}));
  ASSERT_TRUE(tolvo::testing::wait_until(
      [&] {
        auto s = pane::tail(Context::background(), {}, "pelk-ask");
        return s && pane::read_prompt(*s);
      },
      5s));
  auto p = pane::read_prompt(*pane::tail(Context::background(), {}, "pelk-ask"));
  ASSERT_TRUE(p);
  ASSERT_EQ(p->options.size(), 2u);

  Rig rig;
  rig.deps.answer_wait = 200ms;
  int refreshed = 0;
  rig.deps.refresh_stream = [&refreshed] { ++refreshed; };
  rig.daemon->reply("session:get", {{"session", {{"id", "sess-0001"}, {"tmuxSession", "pelk-ask"}}}});
  auto stale = rig.run(&Sessions::answer, "POST", "/x", json{{"prompt", "0000000000000000"}, {"option", 1}}.dump(),
                       "sess-0001");
  EXPECT_EQ(stale.code(), 409);
  EXPECT_EQ(body_of(stale)["message"], "Answered on the Mac.");
  auto with_text = rig.run(&Sessions::answer, "POST", "/x",
                           json{{"prompt", p->id}, {"option", 1}, {"text", " "}}.dump(), "sess-0001");
  EXPECT_EQ(body_of(with_text)["message"], "only the option for your own answer takes text");
  auto w = rig.run(&Sessions::answer, "POST", "/x", json{{"prompt", p->id}, {"option", 2}}.dump(), "sess-0001");
  ASSERT_EQ(w.code(), 200) << w.body;
  EXPECT_EQ(refreshed, 3);
  // The digit closed the prompt, so no Enter followed: the next screen's line is still empty.
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return tolvo::testing::read_file(got) == "2"; }, 3s))
      << tolvo::testing::read_file(got);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(tolvo::testing::read_file(got), "2");

  auto screen = rig.run(&Sessions::pane, "GET", "/x", "", "sess-0001");
  json view = body_of(screen);
  EXPECT_NE(view["text"].get<std::string>().find("What should I do instead?"), std::string::npos);
  auto same = body_of(rig.run(&Sessions::pane, "GET", "/x?generation=" + std::to_string(view["generation"].get<int>()),
                              "", "sess-0001"));
  EXPECT_EQ(same["text"], "");
  auto key = rig.run(&Sessions::pane_key, "POST", "/x", R"({"key":" Enter "})", "sess-0001");
  EXPECT_EQ(key.code(), 200) << key.body;
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return tolvo::testing::read_file(got) == "2|"; }, 3s));
  EXPECT_EQ(body_of(rig.run(&Sessions::pane_key, "POST", "/x", R"({"key":"F1"})", "sess-0001"))["message"],
            "unknown key");
}


// Idle pane reads: which idle sessions are read, the tmux-name cache, and the watched set
// against real panes.
struct Idle {
  Rig rig;
  Sessions::Time now = Sessions::Time{} + std::chrono::hours(24 * 365 * 56);
  std::map<std::string, std::string> panes;  // session id -> its tmux session

  Idle() {
    rig.daemon->on("session:get", [this](const json& req) {
      std::string id = req.value("sessionId", "");
      // Asked from several reading threads at once: look up, never insert.
      auto it = panes.find(id);
      std::string pane = it == panes.end() ? std::string() : it->second;
      json reply = {{"type", "session:get"}, {"session", {{"id", id}, {"tmuxSession", pane}}}};
      return std::vector<json>{reply};
    });
  }
  static json idle(const std::string& id, std::optional<std::chrono::minutes> last,
                   std::optional<std::chrono::minutes> updated = std::nullopt, Sessions::Time now = {}) {
    json r = {{"id", id}, {"running", false}, {"hasPane", true}, {"runtime", "pelk"}, {"status", "idle"}};
    if (last) r["lastActivityAt"] = timefmt::rfc3339(now - *last);
    if (updated) r["updatedAt"] = timefmt::rfc3339(now - *updated);
    return r;
  }
  // The ids asked for since the last call.
  std::set<std::string> asked() {
    std::set<std::string> out;
    for (const auto& r : rig.daemon->of("session:get")) out.insert(r.value("sessionId", ""));
    std::lock_guard l(rig.daemon->mu);
    rig.daemon->sent.clear();
    return out;
  }
  void read(std::vector<json>& rows) { rig.group().read_idle(Context::background(), rows, now); }
};

TEST(SessionIdle, WhichSessionsAreReadAndTheNameCache) {
  Idle f;
  using std::chrono::minutes;
  std::vector<json> rows = {
      Idle::idle("sess-recent", minutes(29), std::nullopt, f.now),
      Idle::idle("sess-old", minutes(31), std::nullopt, f.now),
      Idle::idle("sess-notime", std::nullopt),
      Idle::idle("sess-updated", minutes(120), minutes(10), f.now),  // the later time counts
  };
  json running = Idle::idle("sess-running", minutes(1), std::nullopt, f.now);
  running["running"] = true;
  json direct = Idle::idle("acp-0123456789ab", minutes(1), std::nullopt, f.now);
  direct["runtime"] = "acp";
  json asking = Idle::idle("sess-asking", minutes(1), std::nullopt, f.now);
  asking["prompt"] = json::object();
  json bare = Idle::idle("sess-bare", minutes(1), std::nullopt, f.now);
  bare["hasPane"] = false;
  for (auto& r : {running, direct, asking, bare}) rows.push_back(r);
  f.read(rows);
  EXPECT_EQ(f.asked(), (std::set<std::string>{"sess-recent", "sess-updated"}));

  // Names are kept five minutes, also empty ones; a failed ask is not kept.
  f.read(rows);
  EXPECT_TRUE(f.asked().empty());
  f.now += 5min;
  rows[0] = Idle::idle("sess-recent", minutes(1), std::nullopt, f.now);
  f.rig.daemon->fail("session:get", {"timeout", "slow", true, ""});
  f.read(rows);
  f.read(rows);
  EXPECT_EQ(f.rig.daemon->count("session:get"), 4);  // both recent sessions, on both passes

  // Fifteen candidates: the twelve most recent are read.
  Idle g;
  std::vector<json> many;
  for (int i = 0; i < 15; i++) many.push_back(Idle::idle("sess-m" + std::to_string(10 + i), minutes(i), std::nullopt, g.now));
  g.read(many);
  std::set<std::string> want;
  for (int i = 0; i < 12; i++) want.insert("sess-m" + std::to_string(10 + i));
  EXPECT_EQ(g.asked(), want);
}

TEST(SessionIdle, AWaitingOrBusyPaneIsReadUntilItRests) {
  if (!pane::find_tmux()) GTEST_SKIP() << "no tmux";
  PrivateTmux t;
  Idle f;
  f.panes["sess-0001"] = "idle-a";
  ASSERT_TRUE(t.tmux({"new-session", "-d", "-s", "idle-a", "-x", "80", "-y", "10",
                      "printf '\\xe2\\x80\\xa2 Working (5s \\xe2\\x80\\xa2 esc to interrupt)\\n'; cat"}));
  ASSERT_TRUE(tolvo::testing::wait_until(
      [&] {
        auto s = pane::tail(Context::background(), {}, "idle-a");
        return s && s->find("Working") != std::string::npos;
      },
      5s));
  std::vector<json> rows = {Idle::idle("sess-0001", std::chrono::minutes(10), std::nullopt, f.now)};
  rows[0]["flags"] = 0;
  f.read(rows);
  EXPECT_EQ(rows[0].value("activity", ""), "working") << rows[0];
  EXPECT_EQ(rows[0]["flags"], 1);
  EXPECT_EQ(f.asked(), std::set<std::string>{"sess-0001"});

  // Hours later it is still read, being watched.
  f.now += 3h;
  f.read(rows);
  EXPECT_EQ(f.asked(), std::set<std::string>{"sess-0001"});

  // At rest: one read drops it, and then its age keeps it out.
  ASSERT_TRUE(t.tmux({"kill-session", "-t", "idle-a"}));
  ASSERT_TRUE(t.tmux({"new-session", "-d", "-s", "idle-a", "-x", "80", "-y", "10", "printf 'all done\\n'; cat"}));
  f.now += 3h;
  rows = {Idle::idle("sess-0001", std::chrono::minutes(400), std::nullopt, f.now)};
  f.read(rows);
  EXPECT_EQ(f.asked(), std::set<std::string>{"sess-0001"});
  EXPECT_FALSE(rows[0].contains("activity")) << rows[0];
  f.now += 3h;
  f.read(rows);
  EXPECT_TRUE(f.asked().empty());
}

}  // namespace
}  // namespace tolvo::httpapi
