// Guests: the gate through the real route table and authentication, the scope filters, the
// book, the role guards and the start rules of a guest's desktop-app session.
#include <gtest/gtest.h>

#include <mutex>

#include "internal/httpapi/guests/guests.hpp"
#include "internal/httpapi/testing.hpp"
#include "lib/base/time.hpp"

namespace tolvo::httpapi {
namespace {

using json = nlohmann::json;
using testing::Bridge;
using testing::phone;
using namespace std::chrono_literals;

// The desktop app's daemon as far as guests ask it. A session it does not know fails.
class FakeDaemon : public daemon::Caller {
 public:
  std::map<std::string, std::string> projects;  // session id to project
  std::string answer_id;                        // set: "session:get" names this session instead
  std::string tmux;                             // the sessions' pane
  std::optional<bool> bypass = false;           // none: an "error" frame
  json defaults = json::object();
  std::vector<std::string> models;
  bool down = false;

  Result<json> call(const Context& ctx, const json& req, const daemon::Opt& opt) override {
    EXPECT_TRUE(ctx.deadline().has_value());
    std::string type = req.value("type", "");
    {
      std::lock_guard lock(mu_);
      asked_.push_back(type);
    }
    if (down) return fail(daemon::failure({"daemon_unreachable", "Pelk's daemon cannot be reached.", false, ""}));
    json reply;
    if (type == "session:get") {
      auto it = projects.find(req.value("sessionId", ""));
      if (it == projects.end()) return fail(daemon::failure({"not_found", "no such session", true, ""}));
      reply = {{"session",
                {{"id", answer_id.empty() ? it->first : answer_id}, {"projectId", it->second}, {"tmuxSession", tmux}}}};
    } else if (type == "vrisk:permissionBypass:get") {
      reply = bypass ? json{{"type", "vrisk:permissionBypass"}, {"enabled", *bypass}} : json{{"type", "error"}};
    } else if (type == "settings:getAgentDefaults") {
      reply = {{"type", "settings:agentDefaults"}, {"defaults", defaults}};
    } else if (type == "settings:getModels") {
      reply = {{"models", json::array()}};
      for (const auto& m : models) reply["models"].push_back({{"model", m}});
      reply["models"].push_back("not an object");
    } else {
      ADD_FAILURE() << "unexpected daemon request " << type;
    }
    if (opt.match) {
      EXPECT_TRUE(opt.match(reply).done) << type;
    }
    return reply;
  }
  daemon::Snapshot snapshot() override { return {}; }

  std::vector<std::string> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> asked_;
};

// A bridge with one guest in project "proj-a" and session "solo-session", and a clock the test
// moves.
struct GuestBridge {
  Bridge b;
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  pair::Clock::time_point ends = std::chrono::floor<std::chrono::seconds>(pair::Clock::now()) + 1h;
  pair::Clock::time_point now = ends - 1h;
  std::string token, id;
  net::Handler door;

  explicit GuestBridge(std::string mode = "reply", bool replies = true) {
    b.server->clock = [this] { return now; };
    b.with_guests({.daemon = daemon, .replies = replies});
    auto added = b.server->keeper->guest_store().add_guest(
        "Visitor", pair::Guest{.projects = {"proj-a"}, .sessions = {"solo-session"}, .mode = mode, .ends = ends});
    EXPECT_TRUE(added.has_value());
    token = added->token;
    id = added->device.id;
    daemon->projects = {{"pelk-in-a-1", "proj-a"}, {"pelk-in-b-1", "proj-b"}};
    door = b.server->front();
  }
  Guests& guests() { return *b.server->groups.get<Guests>(); }

  net::Recorder call(std::string method, std::string target, std::string body = {}) {
    net::Request r = phone(std::move(method), target, token);
    r.body = net::Body(std::move(body));
    net::Recorder rec;
    door(rec, r);
    return rec;
  }
};

const std::string kForbidden = R"({"error":"forbidden","message":"A guest cannot do this on this computer."})"
                               "\n";

// 501 is the stand-in of a route whose handler is not built: the gate let the call through.
TEST(GuestGate, RoutesScopesAndBodies) {
  GuestBridge g;
  ASSERT_TRUE(g.b.server->keeper->guest_store().note_started(g.id, "pelk-in-a-1"));
  struct Case {
    std::string method, target, body;
    int status;
  };
  const std::string msg = "/api/sessions/pelk-in-a-1/message";
  const Case cases[] = {
      {"GET", "/api/me", "", 501},
      {"GET", "/api/devices", "", 403},                      // not in the table
      {"POST", "/api/sessions/solo-session/stop", "", 403},  // nor is stop, even in scope
      {"GET", "/api/sessions/solo-session", "", 501},        // listed by id
      {"GET", "/api/sessions/pelk-in-a-1/diff", "", 501},    // its project is listed (daemon)
      {"GET", "/api/sessions/pelk-in-b-1", "", 403},         // another project
      {"GET", "/api/sessions/unknown-session", "", 403},     // the daemon does not know it
      {"GET", "/api/sessions/abc-123", "", 403},             // shorter than 8
      {"GET", "/api/agents", "", 501},                       // reply row, reply guest, replies on
      // The body rule.
      {"POST", msg, R"({"text":"please fix the tests"})", 501},
      {"POST", msg, "", 501},
      {"POST", msg, " \n \n", 501},
      {"POST", msg, "null", 501},
      {"POST", msg, "[]", 403},
      {"POST", msg, R"("text")", 403},
      {"POST", msg, R"({"text":"a"} {"text":"b"})", 403},
      {"POST", msg, R"({"text":"a")", 403},
      {"POST", msg, R"({"enter":true,"count":3.5e2,"mode":null})", 501},
      {"POST", msg, R"({"other":"x"})", 403},  // a string under a key in neither list
      {"POST", msg, R"({"other":12})", 501},
      {"POST", msg, R"({"attachments":["a.png","b.png"]})", 501},
      {"POST", msg, R"({"attachments":[{"name":"a"}]})", 403},
      {"POST", msg, R"({"attachments":[["a"]]})", 403},
      {"POST", msg, R"({"mode":{}})", 403},
      {"POST", msg, R"({"mode":"/plan"})", 501},  // plain keys pass as they are
      // The text rule.
      {"POST", msg, R"({"text":"  /compact"})", 403},
      {"POST", msg, R"({"text":"\n#include"})", 403},
      {"POST", msg, R"({"text":"hello\n\t !rm -rf"})", 403},
      {"POST", msg, R"({"text":"a\rb"})", 403},
      {"POST", msg, R"({"text":"a\u0085b"})", 403},        // C1 control, escaped
      {"POST", msg, "{\"text\":\"a\xc2\x85\x62\"}", 403},  // the same, raw
      {"POST", msg, R"({"text":"tabs\tand\nlines ok, a/b #1 !"})", 501},
      {"POST", msg, "{\"text\":\"broken \xff byte\"}", 501},  // counts as U+FFFD
      {"POST", msg, R"({"text":["ok","/no"]})", 403},
      // Creating: the body rule, then the create check.
      {"POST", "/api/sessions", R"({"projectId":"proj-a","goal":"fix the build"})", 501},
      {"POST", "/api/sessions", R"({"projectId":" proj-a ","stackParentSessionId":"solo-session"})", 501},
      {"POST", "/api/sessions", R"({"projectId":"proj-b","goal":"x"})", 403},
      {"POST", "/api/sessions", R"({"projectId":"proj-a","account":"work"})", 403},
      {"POST", "/api/sessions", R"({"projectId":"proj-a","options":{}})", 403},
      {"POST", "/api/sessions", R"({"projectId":"proj-a","stackParentSessionId":"pelk-in-b-1"})", 403},
      {"POST", "/api/sessions", R"({"projectId":"proj-a","options":null,"goal":"/x"})", 403},
      {"POST", "/api/sessions", "", 403},  // passes the body rule, not the create check
      // Directing: a session no guest started, and one outside the scope.
      {"POST", "/api/sessions/solo-session/message", R"({"text":"hi"})", 403},
      {"POST", "/api/sessions/pelk-in-b-1/message", R"({"text":"hi"})", 403},
  };
  for (const Case& c : cases) {
    auto rec = g.call(c.method, c.target, c.body);
    EXPECT_EQ(rec.code(), c.status) << c.method << " " << c.target << " " << c.body << ": " << rec.body;
    if (c.status == 403 && c.target != "/api/sessions/solo-session/message") {
      EXPECT_EQ(rec.body, kForbidden) << c.target << " " << c.body;
    }
  }
  auto not_asking = g.call("POST", "/api/sessions/solo-session/message", R"({"text":"hi"})");
  EXPECT_EQ(json::parse(not_asking.body)["error"], "guest_session");

  // The handler reads the very bytes the gate read.
  std::string seen;
  GuestRule rule = guest_routes().at("POST /api/sessions/{id}/message");
  net::Request r = net::make_request("POST", "/x", R"({"text":"same bytes"})");
  ASSERT_TRUE(guest_body(r, rule));
  seen = *r.body.read_all();
  EXPECT_EQ(seen, R"({"text":"same bytes"})");
}

TEST(GuestGate, LimitsOfTheBody) {
  const GuestRule& attach = guest_routes().at("POST /api/sessions/{id}/attach");
  auto body_of = [](size_t size) {
    std::string head = R"({"filename":"shot.png","data":")";
    return head + std::string(size - head.size() - 2, 'A') + "\"}";
  };
  net::Request exact = net::make_request("POST", "/x", body_of(491520));
  EXPECT_TRUE(guest_body(exact, attach));
  EXPECT_EQ(exact.body.read_all()->size(), 491520u);
  net::Request over = net::make_request("POST", "/x", body_of(491521));
  EXPECT_FALSE(guest_body(over, attach));
  // The default limit is 32768.
  const GuestRule& queue = guest_routes().at("POST /api/sessions/{id}/queue");
  std::string padded = "{\"cancel\":true}" + std::string(32768 - 15, ' ');
  net::Request at = net::make_request("POST", "/x", padded);
  EXPECT_TRUE(guest_body(at, queue));
  net::Request past = net::make_request("POST", "/x", padded + " ");
  EXPECT_FALSE(guest_body(past, queue));
  EXPECT_EQ(guest_routes().size(), 28u);
}

TEST(GuestGate, RepliesEndsAndDirecting) {
  {
    GuestBridge watch("watch");
    EXPECT_EQ(watch.call("GET", "/api/agents").code(), 403);
    EXPECT_EQ(watch.call("POST", "/api/sessions", R"({"projectId":"proj-a"})").code(), 403);
    EXPECT_EQ(watch.call("GET", "/api/sessions").code(), 501);
  }
  {
    GuestBridge off("reply", /*replies=*/false);
    EXPECT_EQ(off.call("GET", "/api/agents").code(), 403);
    EXPECT_EQ(off.call("POST", "/api/sessions/solo-session/queue", "{}").code(), 403);
  }
  GuestBridge g;
  ASSERT_TRUE(g.b.server->keeper->guest_store().note_started(g.id, "pelk-in-a-1"));
  const std::string msg = "/api/sessions/pelk-in-a-1/message";
  EXPECT_EQ(g.call("POST", msg, R"({"text":"go"})").code(), 501);
  for (std::optional<bool> bypass : {std::optional<bool>(true), std::optional<bool>()}) {
    g.daemon->bypass = bypass;
    auto rec = g.call("POST", msg, R"({"text":"go"})");
    EXPECT_EQ(rec.code(), 409);
    EXPECT_EQ(json::parse(rec.body)["error"], "bypass_on");
  }
  g.daemon->bypass = false;

  // The end instant: one second before passes, the instant itself is ended.
  g.now = g.ends - 1s;
  EXPECT_EQ(g.call("GET", "/api/me").code(), 501);
  g.now = g.ends;
  auto ended = g.call("GET", "/api/me");
  EXPECT_EQ(ended.code(), 401);
  EXPECT_EQ(ended.sent_headers.value("X-Pelk-Error"), "access_ended");
  EXPECT_EQ(ended.body, R"({"error":"access_ended","message":"Your access to this computer ended."})"
                        "\n");

  // A guest identity without limits is refused whatever the route.
  net::Recorder rec;
  net::Request r = net::make_request("GET", "/api/me");
  r.pattern = "GET /api/me";
  EXPECT_FALSE(g.guests().gate(rec, r, pair::Identity{.id = "x", .name = "x", .role = "guest", .guest = {}}));
  EXPECT_EQ(rec.code(), 403);
}

// The sweep removes ended guests; their later calls meet the book's answer.
TEST(GuestBook, SweepEndsGuestsAndRemembersThem) {
  GuestBridge g;
  std::vector<std::string> told;
  int changed = 0;
  auto second = g.b.server->keeper->guest_store().add_guest(
      "Second", pair::Guest{.projects = {"proj-a"}, .sessions = {}, .mode = "watch", .ends = g.ends});
  ASSERT_TRUE(second.has_value());
  g.b.with_guests({.daemon = g.daemon,
                   .on_ended = [&](const std::string& h) { told.push_back(h); },
                   .phones_changed = [&] { ++changed; }});
  g.door = g.b.server->front();

  g.guests().end_guests();  // nobody has ended: no log line, no change
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(changed, 0);
  EXPECT_EQ(g.b.process_log().find("msg=guests"), std::string::npos);

  g.now = g.ends;
  g.guests().end_guests();
  EXPECT_EQ(told.size(), 2u);
  EXPECT_EQ(changed, 1);
  EXPECT_NE(g.b.process_log().find("count=2"), std::string::npos) << g.b.process_log();
  EXPECT_TRUE(g.b.server->keeper->device_store().list().empty());
  EXPECT_EQ(told[0].size(), 64u);

  auto gone = g.call("GET", "/api/me");
  EXPECT_EQ(gone.code(), 401);
  EXPECT_EQ(gone.sent_headers.value("X-Pelk-Error"), "access_ended");
  // Someone who never was a guest still gets the usual refusal.
  net::Recorder other;
  net::Request r = phone("GET", "/api/me", std::string(64, 'e'));
  g.door(other, r);
  EXPECT_EQ(other.code(), 401);
  EXPECT_EQ(other.sent_headers.value("X-Pelk-Error"), "");
}

TEST(GuestBook, FullTablesAreDroppedWhole) {
  GuestBook book;
  auto ended = [&](const std::string& token) {
    net::Request r = phone("GET", "/api/me", token);
    return book.ended_key(r);
  };
  for (size_t i = 0; i < kGuestBookMax; ++i) book.end(relay_hash("token-" + std::to_string(i)));
  EXPECT_TRUE(ended("token-0"));
  book.end(relay_hash("newest"));
  EXPECT_TRUE(ended("newest"));
  EXPECT_FALSE(ended("token-0"));
  EXPECT_FALSE(book.ended_key(net::make_request("GET", "/api/me")));

  for (size_t i = 0; i < kGuestBookMax; ++i) book.keep("s" + std::to_string(i), "p");
  book.keep("s0", "q");  // a full table is dropped even for a known session
  EXPECT_EQ(book.project("s0"), "q");
  EXPECT_EQ(book.project("s1"), std::nullopt);
  book.keep("empty", "");
  EXPECT_EQ(book.project("empty"), "");
}

TEST(GuestScope, DesktopProjectsAreAskedOnceAndMustNameTheSession) {
  GuestBridge g;
  pair::Guest limits{.projects = {"proj-a"}, .sessions = {}, .mode = "watch", .ends = g.ends};
  Context ctx = Context::background();
  EXPECT_TRUE(g.guests().guest_session(ctx, limits, "pelk-in-a-1"));
  EXPECT_TRUE(g.guests().guest_session(ctx, limits, "pelk-in-a-1"));
  EXPECT_EQ(g.daemon->asked().size(), 1u);  // the book answers the second time
  for (const std::string& bad : std::vector<std::string>{"abcdefg", std::string(81, 'a'), "pelk_in_a1", "pelk.in.a1"}) {
    EXPECT_FALSE(g.guests().guest_session(ctx, limits, bad)) << bad;
  }
  EXPECT_EQ(g.daemon->asked().size(), 1u);  // malformed ids never reach the daemon
  g.daemon->answer_id = "someone-else";
  EXPECT_FALSE(g.guests().guest_session(ctx, limits, "pelk-in-b-1"));
  // No thread runtime: a direct thread is outside the scope and cannot be directed.
  EXPECT_FALSE(g.guests().guest_session(ctx, limits, "acp-00000001"));
  EXPECT_EQ(g.guests().guest_directs(ctx, "acp-00000001")->message, guest_not_asking().message);
}

TEST(GuestScope, RowsLinesAndLists) {
  pair::Guest g{.projects = {"proj-a"}, .sessions = {"solo-session"}, .mode = "watch", .ends = {}};
  struct Case {
    std::string session, project;
    bool sees;
  };
  const Case cases[] = {
      {"solo-session", "proj-z", true},
      {"other-session", "proj-a", true},
      {"other-session", "proj-z", false},
      {"", "", false},
      {"", "proj-a", true},
      {"SOLO-SESSION", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(guest_has(&g, c.session, c.project), c.sees) << c.session << " " << c.project;
    EXPECT_TRUE(guest_has(nullptr, c.session, c.project));
  }
  json rows = json::array({{{"id", "solo-session"}, {"projectId", "proj-z"}},
                           {{"id", "x-1-session"}, {"projectId", "proj-z"}},
                           {{"id", "x-2-session"}, {"projectId", 7}},
                           {{"id", "x-3-session"}, {"projectId", "proj-a"}}});
  json seen = guest_rows(&g, rows);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["id"], "x-3-session");
  EXPECT_EQ(guest_rows(nullptr, rows).size(), 4u);

  auto project = [](const std::string& id) { return id == "in-a-session" ? std::string("proj-a") : ""; };
  const json linked = {{"id", "solo-session"}, {"continuedFrom", "in-a-session"}, {"continuedTo", "hidden-session"}};
  json shown = guest_row(&g, linked, project);
  EXPECT_EQ(shown.value("continuedFrom", ""), "in-a-session");
  EXPECT_FALSE(shown.contains("continuedTo"));
  EXPECT_TRUE(linked.contains("continuedTo"));  // the shared row is not changed
  EXPECT_EQ(guest_row(nullptr, linked, project), linked);

  json projects = json::array({{{"id", "proj-a"}}, {{"id", "proj-b"}}});
  EXPECT_EQ(guest_projects(&g, projects), json::array({{{"id", "proj-a"}}}));

  const json machine_line = {
      {"t", "act"}, {"kind", "machine"}, {"machine", {{"screen", {{"on", true}}}, {"name", "m"}}}};
  EXPECT_TRUE(guest_shaped(machine_line));
  json mline = guest_line(machine_line, g, project);
  EXPECT_FALSE(mline["machine"].contains("screen"));
  EXPECT_EQ(mline["machine"]["name"], "m");
  EXPECT_TRUE(machine_line["machine"].contains("screen"));

  const json thread_line = {
      {"t", "act"}, {"kind", "session"}, {"session", {{"id", "acp-1"}, {"runtime", "acp"}, {"hasPane", true}}}};
  EXPECT_FALSE(guest_shaped(thread_line));
  EXPECT_EQ(guest_line(thread_line, g, project)["session"]["hasPane"], false);
  const json session_line = {{"t", "act"}, {"kind", "session"}, {"session", linked}};
  EXPECT_TRUE(guest_shaped(session_line));
  EXPECT_FALSE(guest_line(session_line, g, project)["session"].contains("continuedTo"));
  EXPECT_FALSE(guest_shaped({{"kind", "gone"}, {"id", "x"}}));
}

TEST(GuestScope, InboxAndCaller) {
  GuestBridge g;
  g.b.with_guests({.session_projects = [](const Context&) {
    return std::map<std::string, std::string>{{"in-a-session", "proj-a"}, {"in-b-session", "proj-b"}};
  }});
  pair::Guest limits{.projects = {"proj-a"}, .sessions = {"solo-session"}, .mode = "watch", .ends = g.ends};
  json entries = {{"in-a-session", 1}, {"in-b-session", 2}, {"solo-session", 3}, {"unknown", 4}};
  json seen = g.guests().guest_entries(Context::background(), &limits, entries);
  EXPECT_EQ(seen, json({{"in-a-session", 1}, {"solo-session", 3}}));

  net::Request r = phone("GET", "/api/stream", g.token);
  auto now = g.guests().guest_now(r);
  ASSERT_TRUE(now.has_value());
  EXPECT_EQ(now->projects, std::vector<std::string>{"proj-a"});
  EXPECT_EQ(g.guests().guest_still(r), std::chrono::seconds(3600));
  g.now = g.ends - 100ms;
  EXPECT_EQ(g.guests().guest_still(r), std::chrono::seconds(1));
  g.now = g.ends;
  EXPECT_FALSE(g.guests().guest_now(r).has_value());
  EXPECT_FALSE(g.guests().guest_still(r).has_value());
  EXPECT_TRUE(g.guests().guest_of(r).has_value());  // for filtering it is still a guest
  net::Request owner = phone("GET", "/api/stream", g.b.key);
  EXPECT_FALSE(g.guests().guest_of(owner).has_value());
}

TEST(GuestScope, QueuedMessages) {
  GuestBridge g;
  ASSERT_TRUE(g.b.server->keeper->guest_store().note_started(g.id, "pelk-in-a-1"));
  g.daemon->tmux = "work-1";
  std::string pane = "Building...\n";
  g.b.with_guests(
      {.daemon = g.daemon,
       .replies = true,
       .tmux = [&](const Context&, const std::vector<std::string>&) -> Result<std::string> { return pane; }});
  Context ctx = Context::background();
  EXPECT_EQ(g.guests().guest_item(ctx, "pelk-in-a-1", g.id), GuestSend::Now);
  pane = "Overwrite the file?\n  [Y/n]   \n\n";
  EXPECT_EQ(g.guests().guest_item(ctx, "pelk-in-a-1", g.id), GuestSend::Later);
  pane = "   \n";
  EXPECT_EQ(g.guests().guest_item(ctx, "pelk-in-a-1", g.id), GuestSend::Later);  // cannot tell: wait
  pane = "done\n";
  g.daemon->bypass = true;
  EXPECT_EQ(g.guests().guest_item(ctx, "pelk-in-a-1", g.id), GuestSend::Later);
  g.daemon->bypass = false;
  EXPECT_EQ(g.guests().guest_item(ctx, "pelk-in-b-1", g.id), GuestSend::Never);   // out of scope
  EXPECT_EQ(g.guests().guest_item(ctx, "solo-session", g.id), GuestSend::Never);  // no guest started it
  EXPECT_EQ(g.guests().guest_item(ctx, "pelk-in-a-1", "nobody"), GuestSend::Never);
  g.now = g.ends;
  EXPECT_EQ(g.guests().guest_item(ctx, "pelk-in-a-1", g.id), GuestSend::Never);

  struct Case {
    std::string text;
    bool asks;
  };
  const Case cases[] = {
      {"Continue? (y/n)", true},       {"Continue? ( YES / no )", true},
      {"Proceed [y/N]\n\n", true},     {"a\nb\nc\nd\ne\nf\nplain (y/n) earlier\n1\n2\n3\n4\n5\n6", false},
      {"y/n without brackets", false}, {"nothing here", false},
  };
  for (const Case& c : cases) EXPECT_EQ(pane_asks(c.text), c.asks) << c.text;
}

TEST(RoleGuards, Decisions) {
  GuestBridge g;
  auto guest = [&](std::string mode, std::vector<std::string> projects) {
    return pair::Identity{.id = "g",
                          .name = "g",
                          .role = "guest",
                          .guest = pair::Guest{.projects = projects, .sessions = {"s"}, .mode = mode, .ends = g.ends}};
  };
  const pair::Identity owner{.id = "o", .name = "o", .role = "owner", .guest = {}};
  const pair::Identity member{.id = "m", .name = "m", .role = "member", .guest = {}};
  Guests& s = g.guests();
  for (const char* kind : {"pane", "shell", "thread"}) EXPECT_FALSE(s.may_open_terminal(owner, kind)) << kind;
  EXPECT_FALSE(s.may_start(owner) || s.may_read_review(owner) || s.may_write_review(owner));
  EXPECT_FALSE(s.may_start(member) || s.may_read_review(member) || s.may_write_review(member));
  EXPECT_FALSE(s.may_open_terminal(member, "pane"));
  EXPECT_EQ(s.may_open_terminal(member, "shell")->message, "Only this Mac's owner can open a shell on it.");
  EXPECT_EQ(s.may_open_terminal(member, "thread")->message,
            "A direct thread's terminal is a shell on this Mac, so only its owner can open it.");
  EXPECT_FALSE(s.may_open_terminal(member, "thread")->gate);

  EXPECT_FALSE(s.may_start(guest("reply", {"proj-a"})));
  EXPECT_EQ(s.may_start(guest("watch", {"proj-a"}))->code, "guest_watch");
  EXPECT_EQ(s.may_start(guest("reply", {}))->message,
            "A guest starts threads only in a project it was invited to, and this guest has none.");
  EXPECT_EQ(s.may_start(pair::Identity{.id = "g", .name = "g", .role = "guest", .guest = {}})->code, "guest");
  for (const char* kind : {"pane", "shell", "thread"}) {
    EXPECT_EQ(s.may_open_terminal(guest("reply", {"proj-a"}), kind)->code, "guest") << kind;
  }
  EXPECT_FALSE(s.may_read_review(guest("watch", {"proj-a"})));
  EXPECT_TRUE(s.may_write_review(guest("reply", {"proj-a"}))->gate);
  EXPECT_EQ(json(*s.may_start(guest("watch", {}))),
            json({{"class", "permission"},
                  {"code", "guest_watch"},
                  {"message", "A guest who watches can't start threads here."}}));

  GuestBridge off("reply", /*replies=*/false);
  EXPECT_EQ(off.guests().may_start(guest("reply", {"proj-a"}))->code, "guest_watch");

  // The guard: no stored caller is a 401; a guest reason shows the generic text.
  net::Recorder none;
  EXPECT_FALSE(s.guard(none, net::make_request("POST", "/api/term"),
                       [&](const pair::Identity& c) { return s.may_open_terminal(c, "pane"); }));
  EXPECT_EQ(none.code(), 401);
  net::Recorder refused;
  refuse_with(refused, net::make_request("POST", "/x"), *s.may_write_review(guest("reply", {"proj-a"})));
  EXPECT_EQ(refused.body, kForbidden);
  net::Recorder member_no;
  refuse_with(member_no, net::make_request("POST", "/x"), *s.may_open_terminal(member, "shell"));
  EXPECT_EQ(member_no.body, R"({"error":"owner_only","message":"Only this Mac's owner can open a shell on it."})"
                            "\n");
}

TEST(GuestStart, DesktopAppSettings) {
  struct Case {
    std::string name, agent;
    json defaults;
    int status;  // 0: started
    json settings;
    std::string in_message;
  };
  const Case cases[] = {
      {"claude overridden",
       "claude",
       {{"permission_mode", "bypassPermissions"}, {"dangerously_skip_permissions", true}},
       0,
       {{"dangerously_skip_permissions", false}, {"permission_mode", "manual"}},
       ""},
      {"gemini safe sandbox", "gemini", {{"sandbox", "none"}}, 0, {{"approval_mode", "default"}, {"yolo", false}}, ""},
      {"gemini never approves", "gemini", {{"approval_policy", "never"}}, 409, nullptr, "(approval_policy)"},
      {"snipe danger flag",
       "snipe",
       {{"dangerMode", true}, {"auto_accept", true}},
       0,
       {{"permission_mode", "ask"}, {"yolo", false}, {"dangerMode", false}},
       ""},
      {"cursor number", "cursor", {{"sandbox_level", 3}}, 409, nullptr, "cursor (sandbox_level)"},
      {"cursor one word", "cursor", {{"sandboxLevel", 3}, {"theme", "dark"}}, 0, {{"force", false}}, ""},
      {"codex", "codex", json::object(), 403, nullptr, "A guest cannot start codex here"},
      {"no agent", "", json::object(), 400, nullptr, "names its agent"},
  };
  for (const Case& c : cases) {
    GuestBridge g;
    g.daemon->defaults = {{c.agent.empty() ? "x" : c.agent, c.defaults}};
    net::Recorder rec;
    auto got = g.guests().guest_pelk_start(rec, net::make_request("POST", "/api/sessions"), c.agent);
    if (c.status == 0) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << rec.body;
      EXPECT_EQ(*got, c.settings) << c.name;
      EXPECT_FALSE(rec.wrote_header()) << c.name;
    } else {
      EXPECT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(rec.code(), c.status) << c.name;
      EXPECT_NE(rec.body.find(c.in_message), std::string::npos) << c.name << ": " << rec.body;
    }
  }
  GuestBridge g;
  g.daemon->down = true;
  net::Recorder down;
  EXPECT_FALSE(g.guests().guest_pelk_start(down, net::make_request("POST", "/api/sessions"), "claude"));
  EXPECT_EQ(down.code(), 409);
  EXPECT_EQ(json::parse(down.body)["error"], "bypass_on");

  g.daemon->down = false;
  g.daemon->models = {"opus", "sonnet"};
  size_t before = g.daemon->asked().size();
  net::Recorder ok, empty, bad;
  EXPECT_TRUE(g.guests().guest_pelk_model(empty, net::make_request("POST", "/x"), "claude", ""));
  EXPECT_EQ(g.daemon->asked().size(), before);
  EXPECT_TRUE(g.guests().guest_pelk_model(ok, net::make_request("POST", "/x"), "claude", "sonnet"));
  EXPECT_FALSE(g.guests().guest_pelk_model(bad, net::make_request("POST", "/x"), "claude", "haiku"));
  EXPECT_EQ(bad.body, R"({"error":"bad_request","message":"This agent does not offer that model."})"
                      "\n");

  auto match = match_reply("settings:agentDefaults");
  EXPECT_TRUE(match({{"type", "error"}}).done);  // an error frame ends the wait at once
  EXPECT_FALSE(match({{"type", "settings:other"}}).done);
  EXPECT_FALSE(match(json::array()).done);
  net::Recorder unavailable;
  write_reply_unavailable(unavailable, net::make_request("POST", "/x"));
  EXPECT_EQ(unavailable.body, R"({"error":"reply_unavailable","message":"Guests who can reply aren't available yet."})"
                              "\n");
}

TEST(GuestJson, Limits) {
  pair::Guest g{.projects = {"proj-a"}, .sessions = {}, .mode = "watch", .ends = {}};
  auto t = timefmt::parse_rfc3339("2026-03-01T10:00:00.75+02:00");
  ASSERT_TRUE(t.has_value());
  g.ends = *t;
  EXPECT_EQ(guest_json(g), json({{"projects", {"proj-a"}},
                                 {"sessions", json::array()},
                                 {"mode", "watch"},
                                 {"ends", "2026-03-01T08:00:00Z"}}));
  EXPECT_TRUE(guest_json(std::nullopt).is_null());
}

TEST(GuestScope, SessionProjectsMergeTheDesktopRowsWithTheDirectThreads) {
  json a = {{"id", "s1"}, {"projectId", "p1"}};
  json b = {{"id", "s2"}};  // no project: it still counts, with none
  json c = {{"id", "acp-1"}, {"projectId", "p-old"}};
  json direct = json::array({{{"id", "acp-1"}, {"projectId", "p2"}}, {{"id", "acp-2"}, {"projectId", 7}}});
  EXPECT_EQ(session_projects({&a, &b, &c}, direct),
            (std::map<std::string, std::string>{{"s1", "p1"}, {"s2", ""}, {"acp-1", "p2"}, {"acp-2", ""}}));
  // Direct rows that are no list add nothing.
  EXPECT_EQ(session_projects({&a}, json::object()), (std::map<std::string, std::string>{{"s1", "p1"}}));
  EXPECT_TRUE(session_projects({}, json()).empty());
}

}  // namespace
}  // namespace tolvo::httpapi
