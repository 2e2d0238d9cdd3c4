// The desk, machine and diagnostics routes of a running bridge against the daemon stand-in: the
// listing by role, desk calls with their refusals, confirmations, fills, progress and scrubbing,
// the desktop app's state words, the open window, and a hung lsof.
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using tolvo::testing::wait_until;
using tolvo::testing::write_file;

const std::string kOwner(64, 'a'), kMember(64, 'b'), kGuest(64, 'c');
const std::string kSession = "sess-0001", kOther = "sess-0002", kNoCli = "sess-0003";

json device(const std::string& id, const std::string& role, const std::string& token, json extra = json::object()) {
  json r = {{"id", id}, {"name", "Phone " + id}, {"role", role}, {"keyHash", crypto::sha256_hex(token)},
            {"created", "2026-01-01T00:00:00Z"}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

struct Answer {
  int status = 0;
  json body;
  net::Headers headers;
  std::string error() const { return body.is_object() ? body.value("error", "") : ""; }
  std::string message() const { return body.is_object() ? body.value("message", "") : ""; }
};

// Types the bridge asks on its own (the live hub, the state checks): not a desk call's doing.
bool background(const std::string& type) {
  return type == "ping" || type == "auth0:getStatus" || type == "sessions:list" || type == "projects:list" ||
         type == "cli-sessions:list";
}

// A bridge whose data folder lies in the stand-in's home (so it is a login folder the desk
// guards), with an owner, a member and a guest, and a daemon stand-in that knows three sessions.
struct World {
  TempDir home{"desk-home"};
  TempDir tmp{"desk-tmp"};
  tolvo::testing::FakePrograms bin{"desk-bin"};
  fs::path data;
  std::unique_ptr<fakepelkd::FakePelkd> fake;
  std::unique_ptr<Bridge> b;

  explicit World(bool daemon = true, std::vector<std::string> env = {}, fakepelkd::Options opt = {},
                 std::vector<std::string> args = {}) {
    data = home.path() / "state";
    fs::create_directories(data);
    fs::create_directories(home.path() / "wt");
    write_file(data / "devices.json",
               json::array({device("own1", "owner", kOwner), device("mem1", "member", kMember),
                            device("gst1", "guest", kGuest,
                                   {{"guest", {{"projects", json::array()}, {"mode", "watch"}, {"ends", "2099-01-01T00:00:00Z"}}}})})
                   .dump());
    if (daemon) {
      opt.home = home.path();
      fake = std::make_unique<fakepelkd::FakePelkd>(opt);
      session(kSession, {{"cliSessionId", "cli-0001"}, {"worktreePath", (home.path() / "wt").string()}});
      session(kOther, {{"cliSessionId", "cli-0002"}});
      session(kNoCli, json::object());
    }
    std::vector<std::string> all = {"HOME=" + home.path().string(), "TMPDIR=" + tmp.path().string(), "PATH=" + bin.path()};
    all.insert(all.end(), env.begin(), env.end());
    auto r = Bridge::start({.args = args, .env = all, .dir = data});
    EXPECT_TRUE(r) << r.error().message();
    if (r) b = std::move(*r);
  }

  void session(const std::string& id, json extra) {
    json s = {{"id", id}, {"projectId", "proj-0001"}, {"status", "idle"}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    fake->script("session:get", {{{"send", {{"type", "session:get"}, {"session", s}}}}}, -1, {{"sessionId", id}});
  }

  Answer call(const std::string& token, const std::string& method, const std::string& path, const std::string& body = "",
              std::chrono::milliseconds timeout = 30s) {
    net::Headers h;
    h.set("Authorization", "Bearer " + token);
    h.set("X-Pelk-Mobile", "1");
    h.set("Content-Type", "application/json");
    auto r = b->call(method, path, body, h, 0, timeout);
    if (!r) return {0, json{{"call", r.error().message()}}, {}};
    return {r->status, json::parse(r->body, nullptr, false), r->headers};
  }

  // The desk's requests the stand-in got from index from on.
  std::vector<json> sent_since(size_t from) {
    std::vector<json> out;
    auto all = fake->requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (!background(all[i].value("type", ""))) out.push_back(all[i]);
    }
    return out;
  }
};

TEST(Desk, ListingByRoleWithAndWithoutTheApp) {
  World w;
  ASSERT_TRUE(w.b);
  auto owner = w.call(kOwner, "GET", "/api/desk");
  ASSERT_EQ(owner.status, 200) << owner.body;
  const json& rooms = owner.body["rooms"];
  std::vector<std::string> ids;
  std::vector<size_t> counts;
  for (const auto& r : rooms) {
    ids.push_back(r["id"]);
    counts.push_back(r["actions"].size());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"sessions", "projects", "files", "git", "worktrees", "skills", "rules",
                                           "terminal", "agents", "settings", "velmar", "signin", "advanced"}));
  EXPECT_EQ(counts, (std::vector<size_t>{35, 15, 13, 22, 8, 4, 2, 13, 7, 86, 13, 8, 32}));
  int reads = 0, danger = 0;
  for (const auto& r : rooms) {
    for (const auto& a : r["actions"]) {
      if (a.contains("read")) {
        ++reads;
        std::string t = a["type"];
        EXPECT_TRUE(t.ends_with(":set")) << t;
        EXPECT_EQ(a["read"], t.substr(0, t.size() - 4) + ":get");
      }
      danger += a["danger"] == "danger" ? 1 : 0;
      if (a["type"] == "ping") {
        EXPECT_EQ(a, (json{{"type", "ping"}, {"title", "Health check ping"}, {"danger", "read"}, {"fields", json::array()}}));
      }
      EXPECT_FALSE(a.contains("replies") || a.contains("fill"));
    }
  }
  EXPECT_EQ(reads, 36);
  EXPECT_EQ(danger, 16);
  EXPECT_EQ(w.call(kMember, "GET", "/api/desk").body, owner.body);
  auto guest = w.call(kGuest, "GET", "/api/desk");
  EXPECT_EQ(guest.status, 403);
  EXPECT_EQ(guest.error(), "forbidden");
  EXPECT_EQ(w.call(kGuest, "POST", "/api/desk", R"({"type":"ping"})").status, 403);

  // The listing never asks the daemon.
  w.fake->stop();
  EXPECT_EQ(w.call(kOwner, "GET", "/api/desk").body, owner.body);
  EXPECT_EQ(w.call(kMember, "GET", "/api/desk").body, owner.body);
}

// One desk call and what came of it: its answer, and the messages the stand-in got.
struct Step {
  std::string name;
  std::string token;  // the caller
  std::string body;   // "$token" stands for the last confirmation token
  std::function<void(fakepelkd::FakePelkd&)> script{};
  int status = 200;
  std::string error{};    // the error code, or "" for a 200
  std::string message{};  // checked when not empty
  std::vector<std::string> sent{};  // the types the stand-in got
  std::function<void(const json& body, const std::vector<json>& sent)> check{};
};

void run(World& w, const std::vector<Step>& steps) {
  std::string last;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.script) s.script(*w.fake);
    std::string body = s.body;
    if (auto at = body.find("$token"); at != std::string::npos) body.replace(at, 6, last);
    size_t before = w.fake->requests().size();
    auto a = w.call(s.token, "POST", "/api/desk", body, 60s);
    EXPECT_EQ(a.status, s.status) << a.body;
    EXPECT_EQ(a.error(), s.error) << a.body;
    if (!s.message.empty()) {
      EXPECT_EQ(a.message(), s.message);
    }
    if (a.body.is_object() && a.body.value("needsConfirm", false)) last = a.body["confirmToken"];
    std::vector<json> sent;
    if (!s.sent.empty()) wait_until([&] { return w.sent_since(before).size() >= s.sent.size(); }, 10s);
    sent = w.sent_since(before);
    std::vector<std::string> types;
    for (const auto& m : sent) types.push_back(m.value("type", ""));
    EXPECT_EQ(types, s.sent);
    if (s.check) s.check(a.body, sent);
  }
}

TEST(Desk, CallsRefusalsConfirmationsAndReplies) {
  World w;
  ASSERT_TRUE(w.b);
  const std::string home = w.home.path().string();
  auto reply = [](std::string type, json steps) {
    return [type, steps](fakepelkd::FakePelkd& f) { f.script(type, steps, 1); };
  };
  auto stop_body = json{{"type", "session:stop"}, {"params", {{"sessionId", kSession}}}};
  std::vector<Step> steps = {
      // Bodies.
      {.name = "empty", .token = kOwner, .body = "", .status = 400, .error = "bad_request", .message = "That action is not available."},
      {.name = "not json", .token = kOwner, .body = "{nope", .status = 400, .error = "bad_request", .message = "That request could not be read."},
      {.name = "type not text", .token = kOwner, .body = R"({"type":5})", .status = 400, .error = "bad_request", .message = "That request could not be read."},
      {.name = "params a list", .token = kOwner, .body = R"({"type":"ping","params":[1]})", .status = 400, .error = "bad_request"},
      {.name = "unspeakable", .token = kOwner, .body = R"({"type":"a b"})", .status = 400, .error = "bad_request", .message = "That action is not available."},
      // Members.
      {.name = "member spelling", .token = kMember, .body = R"({"type":"SESSIONS:LIST"})", .status = 400, .error = "bad_request",
       .message = "That action is not available."},
      {.name = "member folder", .token = kMember, .body = R"({"type":"project:add","params":{"path":"x"}})", .status = 403, .error = "owner_only",
       .message = "Only this Mac's owner can add or remove a project's folder. Ask the owner to add it."},
      {.name = "member velmar", .token = kMember, .body = R"({"type":"velmar:getStatus"})", .status = 403, .error = "owner_only"},
      {.name = "member repository", .token = kMember, .body = R"({"type":"session:create","params":{"RepositoryURL":"https://x"}})",
       .status = 403, .error = "owner_only"},
      {.name = "member owners group", .token = kMember, .body = R"({"type":"projects:zap"})", .status = 403, .error = "owner_only"},
      {.name = "member terminal input", .token = kMember,
       .body = json{{"type", "terminal:input"}, {"params", {{"sessionId", kSession}, {"data", "ls\n"}}}}.dump(), .status = 403,
       .error = "owner_only", .message = "Only this Mac's owner can do this: it runs commands on this Mac. Ask the owner."},
      {.name = "member run script", .token = kMember, .body = R"({"type":"worktree:runScript"})", .status = 403, .error = "owner_only"},
      {.name = "member bypass", .token = kMember, .body = R"({"type":"vrisk:permissionBypass:set","params":{"enabled":true}})",
       .status = 403, .error = "owner_only"},
      {.name = "member unasked session", .token = kMember, .body = R"({"type":"session:create","params":{"dangerouslySkipPermissions":true}})",
       .status = 403, .error = "owner_only"},
      {.name = "member unlisted tmux", .token = kMember, .body = R"({"type":"tmux:send-keys"})", .status = 403, .error = "owner_only"},
      {.name = "member files", .token = kMember, .body = R"({"type":"files:list"})", .status = 403, .error = "owner_only",
       .message = "Only this Mac's owner can read or write files here."},
      // Preparation, in field order.
      {.name = "required", .token = kOwner, .body = R"({"type":"session:get","params":{"sessionId":"  "}})", .status = 400,
       .error = "bad_request", .message = "Add Session ID."},
      {.name = "first bad field", .token = kOwner, .body = R"({"type":"session:delete","params":{"deleteBranch":"yes","sessionId":"x"}})",
       .status = 400, .error = "bad_request", .message = "That id is not usable."},
      {.name = "outside the project", .token = kOwner, .body = R"({"type":"files:read","params":{"path":"../x"}})", .status = 400,
       .error = "bad_request", .message = "Use a path inside the project."},
      // The secret guard: text fields, list items, login folders.
      {.name = "key file", .token = kOwner, .body = R"({"type":"files:read","params":{"path":"id_rsa"}})", .status = 403, .error = "secret"},
      {.name = "secret in a list", .token = kMember,
       .body = R"({"type":"git:bulkFileContents","params":{"projectId":"proj-0001","paths":["src/a.c","keys/id_rsa"]}})",
       .status = 403, .error = "secret"},
      {.name = "login folder", .token = kOwner, .body = R"({"type":"project:add","params":{"path":"state/x"}})", .status = 403,
       .error = "secret", .message = "That file holds keys or logins, so the phone does not show it."},
      {.name = "login folder in a list", .token = kOwner, .body = R"({"type":"workspace:import","params":{"paths":"~/state"}})",
       .status = 403, .error = "secret"},
      {.name = "gh logins in a list", .token = kOwner, .body = R"({"type":"workspace:import","params":{"paths":["a", "~/.config/gh"]}})",
       .status = 403, .error = "secret"},
      // CLI lookups, before any confirmation.
      {.name = "no cli session", .token = kOwner, .body = json{{"type", "session:fork"}, {"params", {{"sessionId", kNoCli}}}}.dump(),
       .status = 409, .error = "conflict", .message = "This session has no CLI session to fork.", .sent = {"session:get"}},
      {.name = "unusable session", .token = kOwner, .body = R"({"type":"session:resume","params":{"sessionId":"abc_defg"}})",
       .status = 400, .error = "bad_request", .message = "That session is not usable."},
      {.name = "unknown session", .token = kOwner, .body = R"({"type":"session:resume","params":{"sessionId":"sess-none"}})",
       .script = reply("session:get", {{{"send", {{"type", "session:get"}}}}}), .status = 404, .error = "not_found",
       .message = "That session is not on this Mac.", .sent = {"session:get"}},
      // Confirmations: issue, confirm, replay, a changed field that spends the token.
      {.name = "issue", .token = kOwner, .body = stop_body.dump(),
       .check = [](const json& b, const std::vector<json>&) {
         EXPECT_EQ(b.value("needsConfirm", false), true);
         EXPECT_EQ(b.value("confirmToken", "").size(), 64u);
         EXPECT_EQ(b.value("title", ""), "Stop a running session");
         EXPECT_EQ(b.value("detail", ""), "sessionId: sess-0001");
         EXPECT_EQ(b.value("danger", ""), "write");
       }},
      {.name = "confirmed, another session's news skipped", .token = kOwner,
       .body = R"({"type":"session:stop","params":{"sessionId":"sess-0001"},"confirmToken":" $token "})",
       .script = reply("session:stop", {{{"send", {{"type", "session:updated"}, {"session", {{"id", kOther}, {"status", "idle"}}}}}},
                                        {{"send", {{"type", "session:updated"}, {"session", {{"id", kSession}, {"status", "stopped"}}}}}}}),
       .sent = {"session:stop"},
       .check = [](const json& b, const std::vector<json>& sent) {
         EXPECT_EQ(b["result"]["session"]["id"], kSession);
         EXPECT_EQ(sent[0], (json{{"type", "session:stop"}, {"sessionId", kSession}}));
       }},
      {.name = "replay", .token = kOwner, .body = R"({"type":"session:stop","params":{"sessionId":"sess-0001"},"confirmToken":"$token"})",
       .status = 409, .error = "confirm_mismatch", .message = "That confirmation does not match. Review it again."},
      {.name = "issue again", .token = kOwner, .body = stop_body.dump()},
      {.name = "changed field", .token = kOwner,
       .body = R"({"type":"session:stop","params":{"sessionId":"sess-0001","keepTerminal":true},"confirmToken":"$token"})",
       .status = 409, .error = "confirm_mismatch"},
      {.name = "spent by the mismatch", .token = kOwner,
       .body = R"({"type":"session:stop","params":{"sessionId":"sess-0001"},"confirmToken":"$token"})", .status = 409,
       .error = "confirm_mismatch"},
      {.name = "a read ignores a token", .token = kMember, .body = R"({"type":"ping","confirmToken":"beef"})",
       .check = [](const json& b, const std::vector<json>&) { EXPECT_EQ(b["result"], (json{{"type", "pong"}})); }},
      // An owner's other spelling goes as an unlisted type, plain fields only.
      {.name = "owner spelling", .token = kOwner, .body = R"({"type":"SESSIONS:LIST","params":{"status":"idle","apiKey":"k"}})",
       .script = reply("SESSIONS:LIST", {{{"send", {{"type", "sessions:list"}, {"sessions", json::array()}}}}}),
       .sent = {"SESSIONS:LIST"},
       .check = [](const json&, const std::vector<json>& sent) {
         EXPECT_EQ(sent[0], (json{{"type", "SESSIONS:LIST"}, {"status", "idle"}}));
       }},
      // session:import: the session fills the CLI session and folder, then leaves the message.
      {.name = "import asks first", .token = kOwner,
       .body = json{{"type", "session:import"}, {"params", {{"projectId", "proj-0001"}, {"agentName", "claude"}, {"sessionId", kSession}}}}.dump(),
       .sent = {"session:get"},
       .check = [](const json& b, const std::vector<json>&) { EXPECT_EQ(b.value("detail", ""), "agentName: claude \u00b7 projectId: proj-0001 \u00b7 sessionId: sess-0001"); }},
      {.name = "import filled", .token = kOwner,
       .body = json{{"type", "session:import"},
                    {"params", {{"projectId", "proj-0001"}, {"agentName", "claude"}, {"sessionId", kSession}}},
                    {"confirmToken", "$token"}}.dump(),
       .script = reply("session:import", {{{"send", {{"type", "session:created"}, {"requestId", "$requestId"}, {"session", {{"id", "sess-new1"}}}}}}}),
       .sent = {"session:get", "session:get", "session:import"},
       .check = [&](const json& b, const std::vector<json>& sent) {
         const json& m = sent.at(2);
         EXPECT_FALSE(m.contains("sessionId")) << m;
         EXPECT_EQ(m.value("cliSessionId", ""), "cli-0001");
         EXPECT_EQ(m.value("worktreePath", ""), home + "/wt");
         EXPECT_EQ(m.value("requestId", "").size(), 32u);
         EXPECT_EQ(b["result"]["session"]["id"], "sess-new1");
       }},
      // Replies: an error type, scrubbing and a form with a withheld value.
      {.name = "error reply", .token = kOwner, .body = R"({"type":"git:status","params":{"projectId":"proj-0001"}})",
       .script = reply("git:status", {{{"send", {{"type", "git:error"}, {"message", "Not a git repository."}}}}}),
       .status = 502, .error = "daemon", .message = "Not a git repository.", .sent = {"git:status"}},
      {.name = "scrubbed with a withheld form value", .token = kMember, .body = R"({"type":"vrisk:worktreeLocation:get"})",
       .script = reply("vrisk:worktreeLocation:get",
                       {{{"send", {{"type", "vrisk:worktreeLocation"}, {"pattern", home + "/wt/{branch}"}, {"token", "t0k"}, {"n", 1}}}}}),
       .sent = {"vrisk:worktreeLocation:get"},
       .check = [](const json& b, const std::vector<json>&) {
         EXPECT_EQ(b["result"], (json{{"type", "vrisk:worktreeLocation"}, {"pattern", "/wt/{branch}"}, {"n", 1}}));
         EXPECT_EQ(b.value("altered", false), true);
         EXPECT_EQ(b["form"], (json{{"mode", "values"}, {"values", json::object()}, {"withheld", {"pattern"}}}));
       }},
      {.name = "a whole form", .token = kOwner, .body = R"({"type":"vrisk:vimMode:get"})",
       .script = reply("vrisk:vimMode:get", {{{"send", {{"type", "vrisk:vimMode"}, {"enabled", true}}}}}),
       .sent = {"vrisk:vimMode:get"},
       .check = [](const json& b, const std::vector<json>&) {
         EXPECT_FALSE(b.contains("altered"));
         EXPECT_EQ(b["form"], (json{{"mode", "values"}, {"values", {{"enabled", true}}}}));
       }},
  };
  run(w, steps);
}

TEST(Desk, ProgressKeepsALongCallAlive) {
  World w;
  ASSERT_TRUE(w.b);
  // A read waits 20 s; progress every 7 s carries it to 24 s.
  json steps = json::array();
  for (int i = 0; i < 3; ++i) {
    steps.push_back({{"wait_ms", 7000}});
    steps.push_back({{"send", {{"type", "git:status-progress"}}}});
  }
  steps.push_back({{"wait_ms", 3000}});
  steps.push_back({{"send", {{"type", "git:status"}, {"branch", "main"}}}});
  w.fake->script("git:status", steps, 1);
  auto t0 = std::chrono::steady_clock::now();
  auto a = w.call(kOwner, "POST", "/api/desk", R"({"type":"git:status","params":{"projectId":"proj-0001"}})", 60s);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body["result"]["branch"], "main");
  EXPECT_GT(std::chrono::steady_clock::now() - t0, 20s);
}

TEST(Machine, StateWordsAndDiagnostics) {
  World w(true, {"TOLVO_EDITION=core"}, {.edition = "core", .in_bundle = true});
  ASSERT_TRUE(w.b);
  auto word = [&](const std::string& token = kOwner) { return w.call(token, "GET", "/api/machine").body.value("pelk", "?"); };
  auto m = w.call(kOwner, "GET", "/api/machine");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.body["pelk"], "up");
  EXPECT_EQ(m.body["name"].get<std::string>().empty(), false);
  EXPECT_EQ(m.body["remote"].is_string(), true);
  auto guest = w.call(kGuest, "GET", "/api/machine");
  EXPECT_EQ(guest.status, 200);
  EXPECT_FALSE(guest.body.contains("screen"));

  // The report's runtimes: the owner may start a desktop-app session; a guest who watches may not.
  auto own = w.call(kOwner, "GET", "/api/capabilities");
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_EQ(own.body["role"], "owner");
  EXPECT_EQ(own.body["runtimes"][0], (json{{"kind", "pelk"}, {"launchable", true}}));
  auto watch = w.call(kGuest, "GET", "/api/capabilities");
  ASSERT_EQ(watch.status, 200) << watch.body;
  EXPECT_EQ(watch.body["role"], "guest");
  EXPECT_EQ(watch.body["runtimes"][0]["reason"]["code"], "guest_watch");

  w.fake->script("auth0:getStatus", {{{"send", {{"type", "auth0:status"}, {"authenticated", false}}}}});
  EXPECT_EQ(word(), "signed-out");
  // A ping that never answers: unknown, shown as up.
  w.fake->script("ping", json::array());
  EXPECT_EQ(word(), "up");
  w.fake->clear();
  // Running but refusing the link: unreachable, closed.
  w.fake->drop();
  w.fake->refuse(1000);
  EXPECT_EQ(word(), "closed");
  auto refused = w.call(kOwner, "GET", "/api/diagnostics");
  EXPECT_EQ(refused.body["daemon"], "down");
  EXPECT_EQ(refused.body["lastError"], "daemon_unreachable");
  w.fake->refuse(0);

  auto d = w.call(kOwner, "GET", "/api/diagnostics");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(d.body["daemon"], "up");
  EXPECT_EQ(d.body["edition"], "core");
  EXPECT_EQ(d.body["socket"], true);
  EXPECT_EQ(d.body["tunnel"], false);
  EXPECT_EQ(d.body["inflight"], 0);

  // Installed and quit: closed; the failure shows in the next diagnostics, not its own.
  w.fake->stop();
  EXPECT_EQ(word(), "closed");
  auto down = w.call(kOwner, "GET", "/api/diagnostics");
  EXPECT_EQ(down.body["daemon"], "down");
  EXPECT_EQ(down.body["socket"], false);
  // Quit, or unreachable while the ended process still shows in the process list.
  auto again = w.call(kOwner, "GET", "/api/diagnostics");
  std::string last = again.body.value("lastError", "");
  EXPECT_TRUE(last == "pelk_quit" || last == "daemon_unreachable") << last;
}

TEST(Machine, NotInstalledIsAbsent) {
  World w(false);
  ASSERT_TRUE(w.b);
  EXPECT_EQ(w.call(kOwner, "GET", "/api/machine").body.value("pelk", "?"), "absent");
  auto open = w.call(kOwner, "POST", "/api/machine/open");
  EXPECT_EQ(open.status, 404);
  EXPECT_EQ(open.message(), "Pelk is not installed on this Mac.");
}

TEST(Machine, AHostHasNoDesktopApp) {
  World w(false, {}, {}, {"serve", "--host", "--addr", "127.0.0.1:" + std::to_string(free_port_pair())});
  ASSERT_TRUE(w.b);
  auto m = w.call(kOwner, "GET", "/api/machine");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(m.body["pelk"], "absent");
  auto open = w.call(kOwner, "POST", "/api/machine/open");
  EXPECT_EQ(open.status, 404);
  EXPECT_EQ(open.message(), "Pelk is not on this computer.");
  auto caps = w.call(kOwner, "GET", "/api/capabilities");
  ASSERT_EQ(caps.status, 200) << caps.body;
  EXPECT_EQ(caps.body["review"]["write"]["reason"]["code"], "host");
  EXPECT_EQ(caps.body["checkout"]["isolation"].size(), 1u);
}

TEST(Machine, OpenWindowAndLauncher) {
  // A launcher that logs what it was asked.
  World w(true, {}, {.in_bundle = true});
  ASSERT_TRUE(w.b);
  fs::path log = w.tmp.path() / "launch.log";
  w.bin.add("gtk-launch", "echo \"$*\" >> '" + log.string() + "'\n[ \"$1\" = Pelk ] && [ ! -f '" + (w.tmp.path() / "fail").string() +
                              "' ] || { echo 'no such desktop entry' >&2; exit 1; }\n");
  auto first = w.call(kOwner, "POST", "/api/machine/open");
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, (json{{"ok", true}}));
  EXPECT_EQ(tolvo::testing::read_file(log), "Pelk\n");
  auto soon = w.call(kMember, "POST", "/api/machine/open");
  EXPECT_EQ(soon.status, 429);
  EXPECT_EQ(soon.error(), "too_soon");
  EXPECT_EQ(soon.message(), "Pelk was asked to open a moment ago.");
  int after = std::stoi(soon.headers.get("Retry-After").value_or("0"));
  EXPECT_GE(after, 1);
  EXPECT_LE(after, 10);

  // After the window a failing launcher gives 500, and the window starts again all the same.
  write_file(w.tmp.path() / "fail", "");
  std::this_thread::sleep_for(std::chrono::seconds(after));
  Answer failed;
  ASSERT_TRUE(wait_until([&] { return (failed = w.call(kOwner, "POST", "/api/machine/open")).status != 429; }, 20s));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.error(), "open_failed");
  EXPECT_EQ(failed.message(), "Pelk cannot be opened on this computer.");
  EXPECT_EQ(w.call(kOwner, "POST", "/api/machine/open").status, 429);
}

TEST(Machine, AHungLsofIsBounded) {
  TempDir marks{"desk-lsof"};
  World w(true, {}, {.unix_socket = false});
  ASSERT_TRUE(w.b);
  w.bin.add("lsof", "echo $$ >> '" + (marks.path() / "pids").string() + "'\nexec sleep 600\n");
  // The link dials again, so it looks for the daemon's port.
  w.fake->drop();
  auto t0 = std::chrono::steady_clock::now();
  auto m = w.call(kOwner, "GET", "/api/machine", "", 60s);
  EXPECT_EQ(m.status, 200) << m.body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  // The hung lsof was asked and ended.
  std::string pids = tolvo::testing::read_file(marks.path() / "pids");
  ASSERT_FALSE(pids.empty());
  const std::string proc = "/proc/" + std::to_string(std::stoi(pids));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); }, 20s)) << proc;
}

}  // namespace
}  // namespace tolvo::test
