// Desktop-app sessions through a running bridge and the daemon stand-in in its user's home:
// the list, a creation that another phone's failure does not end, attachments stored through
// the daemon's upload, the recent list of a project past the newest 50, the projects and sessions
// the Mac offers for a guest invite; and the live hub with them: queued messages typed in one per
// turn, the interrupt pressed in a real tmux pane, and usage limits read from that pane, noted on
// the row and resumed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pane/testing.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kOwner(64, 'a');
const std::string kSession = "sess-0001";
const std::string kPane = "desk-1";

struct Desk {
  pane::testing::PrivateTmux tmux;  // the bridge's tmux server, where the test makes panes
  TempDir home{"pelk-sessions-home"};
  TempDir data{"pelk-sessions-data"};
  std::unique_ptr<fakepelkd::FakePelkd> fake;
  std::unique_ptr<Bridge> b;

  Desk() {
    write_file(data.path() / "devices.json",
               json::array({{{"id", "own1"}, {"name", "Phone"}, {"role", "owner"},
                             {"keyHash", crypto::sha256_hex(kOwner)}, {"created", "2026-01-01T00:00:00Z"}}})
                   .dump());
    fake = std::make_unique<fakepelkd::FakePelkd>(fakepelkd::Options{.home = home.path()});
    fake->script("projects:list",
                 {{{"send", {{"type", "projects:list"},
                             {"projects", {{{"id", "proj-0001"}, {"name", "Site"}, {"isGitRepo", true}},
                                           {{"id", "proj-0002"}, {"name", "Old"}, {"isGitRepo", false}}}}}}}});
    auto r = Bridge::start(
        {.env = {"HOME=" + home.path().string(), "TMUX_TMPDIR=" + tmux.dir().string()}, .dir = data.path()});
    EXPECT_TRUE(r) << r.error().message();
    if (r) b = std::move(*r);
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const std::string& body = "") {
    net::Headers h;
    h.set("Authorization", "Bearer " + kOwner);
    h.set("X-Pelk-Mobile", "1");
    h.set("Content-Type", "application/json");
    auto r = b->call(method, path, body, h);
    if (!r) return {0, json{{"call", r.error().message()}}};
    return {r->status, json::parse(r->body, nullptr, false)};
  }
  void queue(const std::string& text) {
    auto [st, body] = call("POST", "/api/sessions/" + kSession + "/message", json{{"text", text}, {"mode", "queue"}}.dump());
    ASSERT_EQ(st, 200) << body;
  }

  // The daemon's answers, with the one session running in the given activity state and
  // message sends answered by steps.
  // The daemon's answers, with the one session in the given activity state, running or idle
  // (then active a moment ago), and message sends answered by steps.
  void state(const std::string& activity,
             json send = json::array({{{"send", {{"type", "session:message-sent"}, {"sessionId", "$sessionId"}}}}}),
             const std::string& pane = kPane, bool running = true) {
    json session = {{"id", kSession}, {"projectId", "proj-0001"}, {"status", running ? "running" : "idle"},
                    {"activityState", activity},
                    {"lastActivityAt", timefmt::rfc3339_seconds(std::chrono::system_clock::now())}};
    if (!pane.empty()) session["tmuxSession"] = pane;
    fake->clear();
    fake->script("projects:list",
                 {{{"send", {{"type", "projects:list"}, {"projects", {{{"id", "proj-0001"}, {"name", "Site"}}}}}}}});
    if (!running) {
      fake->script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", json::array()}}}}}, -1,
                   {{"status", "running"}});
    }
    fake->script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", {session}}}}}});
    fake->script("session:get", {{{"send", {{"type", "session:get"}, {"session", session}}}}});
    fake->script("session:message", std::move(send));
  }
  // Waits for a full hub pass that read the running list after now.
  bool listed_again() {
    size_t n = fake->requests().size();
    return wait_until(
        [&] {
          auto all = fake->requests();
          for (size_t i = n; i < all.size(); i++) {
            if (all[i].value("type", "") == "sessions:list" && all[i].value("status", "") == "running") return true;
          }
          return false;
        },
        5s);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& r : fake->requests()) {
      if (r.value("type", "") == "session:message") out.push_back(r.value("text", ""));
    }
    return out;
  }

};

TEST(PelkSessions, CreateIgnoresAnotherPhonesFailure) {
  Desk d;
  ASSERT_TRUE(d.b);
  // While this creation waits, another phone's creation is refused and progress arrives; only
  // the report with this request's id ends it.
  d.fake->script("session:create",
                 {{{"send", {{"type", "session:create-cancelled"}, {"requestId", "tolvo-1"}, {"message", "Not yours."}}}},
                  {{"send", {{"type", "session:creating"}, {"requestId", "$requestId"}}}},
                  {{"send", {{"type", "session:created"}, {"requestId", "tolvo-2"}, {"session", {{"id", "other-session"}}}}}},
                  {{"send", {{"type", "session:created"},
                             {"requestId", "$requestId"},
                             {"session", {{"id", "new-session-1"}, {"projectId", "proj-0001"}, {"goal", "$goal"}}}}}}});
  auto [status, body] = d.call("POST", "/api/sessions", json{{"projectId", "proj-0001"}, {"goal", "Fix the login"}}.dump());
  ASSERT_EQ(status, 200) << body;
  EXPECT_EQ(body["session"]["id"], "new-session-1");
  EXPECT_EQ(body["session"]["projectName"], "Site");
  EXPECT_EQ(body["session"]["git"], true);
  auto req = d.fake->wait_request("session:create");
  ASSERT_TRUE(req);
  EXPECT_TRUE(std::string((*req)["msg"].value("newBranch", "")).starts_with("session/mobile-")) << *req;

  // The desktop app refusing this creation is answered with its words.
  d.fake->clear();
  d.fake->script("projects:list", {{{"send", {{"type", "projects:list"}, {"projects", {{{"id", "proj-0001"}}}}}}}});
  d.fake->script("session:create", {{{"send", {{"type", "session:createConflicts"}, {"requestId", "$requestId"},
                                                {"message", "A session already works on that branch."}}}}});
  auto [refused, why] = d.call("POST", "/api/sessions", json{{"projectId", "proj-0001"}, {"goal", "again"}}.dump());
  EXPECT_EQ(refused, 502) << why;
  EXPECT_EQ(why["message"], "A session already works on that branch.");
}

TEST(PelkSessions, AttachmentsGoThroughTheUploadAndIntoTheMessage) {
  Desk d;
  ASSERT_TRUE(d.b);
  auto [st, clip] = d.call("POST", "/api/sessions/sess-0001/attach",
                           json{{"filename", "C:\\shots\\screen.png"}, {"mimeType", "Image/PNG"}, {"data", "aGVsbG8="}}.dump());
  ASSERT_EQ(st, 200) << clip;
  EXPECT_EQ(clip["name"], "screen.png");
  auto up = d.fake->wait_event("upload");
  ASSERT_TRUE(up);
  d.fake->script("session:message", {{{"send", {{"type", "session:message-sent"}, {"sessionId", "$sessionId"}}}}});
  auto [sent, ok] = d.call("POST", "/api/sessions/sess-0001/message",
                           json{{"text", "see this"}, {"attachments", {clip["id"]}}}.dump());
  ASSERT_EQ(sent, 200) << ok;
  EXPECT_EQ(ok, json({{"ok", true}, {"acked", true}}));
  auto msg = d.fake->wait_request("session:message");
  ASSERT_TRUE(msg);
  std::string text = (*msg)["msg"]["text"];
  EXPECT_TRUE(text.starts_with("see this\n\nAttached images:\n/")) << text;
  EXPECT_NE(text.find("screen.png"), std::string::npos) << text;
  // Used once: the clip is gone.
  auto [again, gone] = d.call("POST", "/api/sessions/sess-0001/message",
                              json{{"text", "x"}, {"attachments", {clip["id"]}}}.dump());
  EXPECT_EQ(again, 400) << gone;
  // The token of the upload address never reaches the log.
  EXPECT_EQ(d.b->out().find(d.fake->token()), std::string::npos);
}

TEST(PelkSessions, RecentListOfAProjectPastTheNewest50) {
  Desk d;
  ASSERT_TRUE(d.b);
  json list = newest_sessions(60);
  list.push_back({{"id", "old-session-1"}, {"projectId", "proj-0002"}, {"updatedAt", "2025-01-01T00:00:00Z"}});
  d.fake->script("sessions:list", {{{"send", {{"type", "sessions:list"}, {"sessions", list}}}}});
  auto [st, body] = d.call("GET", "/api/sessions?view=recent&projectId=proj-0002");
  ASSERT_EQ(st, 200) << body;
  ASSERT_EQ(body["sessions"].size(), 1u) << body;
  EXPECT_EQ(body["sessions"][0]["id"], "old-session-1");
  EXPECT_EQ(body["sessions"][0]["projectName"], "Old");
  auto [all_st, all] = d.call("GET", "/api/sessions?view=recent");
  ASSERT_EQ(all_st, 200);
  EXPECT_EQ(all["sessions"].size(), 50u);
  EXPECT_EQ(all["sessions"][0]["id"], "new-10059");
  // Both lists came from one load of the cached list.
  ASSERT_TRUE(d.fake->wait_request("sessions:list"));
  EXPECT_FALSE(d.fake->wait_request("sessions:list", 200ms));
  int loads = 0;
  for (const auto& r : d.fake->requests()) loads += r.value("type", "") == "sessions:list";
  EXPECT_EQ(loads, 1);
}

TEST(PelkSessions, GuestScopeOffersTheDesktopAppsProjectsAndSessions) {
  Desk d;
  ASSERT_TRUE(d.b);
  d.fake->script("sessions:list",
                 {{{"send", {{"type", "sessions:list"},
                             {"sessions", {{{"id", "s-1"}, {"name", "Login"}, {"goal", "Fix the login"},
                                            {"projectId", "proj-0001"}, {"updatedAt", "2026-02-01T10:00:00Z"}}}}}}}});
  auto res = d.b->get("/local/scope", d.b->local_headers());
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto body = json::parse(res->body);
  EXPECT_EQ(body["projects"], (json::array({{{"id", "proj-0001"}, {"name", "Site"}}, {{"id", "proj-0002"}, {"name", "Old"}}})));
  EXPECT_EQ(body["sessions"], (json::array({{{"id", "s-1"}, {"name", "Login"}, {"goal", "Fix the login"},
                                             {"projectId", "proj-0001"}, {"projectName", "Site"}}})));
}

TEST(PelkHub, QueuedMessagesGoOnePerTurn) {
  Desk d;
  ASSERT_TRUE(d.b);
  d.state("idle");
  d.queue("one");
  d.queue("two");
  ASSERT_TRUE(wait_until([&] { return d.messages().size() == 1; }, 10s)) << d.b->out();
  auto req = d.fake->wait_request("session:message");
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["msg"], json({{"type", "session:message"}, {"sessionId", kSession}, {"text", "one"}, {"enter", true}}));

  // At rest but not yet seen working: two more passes send nothing.
  ASSERT_TRUE(d.listed_again());
  ASSERT_TRUE(d.listed_again());
  EXPECT_EQ(d.messages().size(), 1u);

  d.state("working");
  ASSERT_TRUE(d.listed_again());
  d.state("idle");
  ASSERT_TRUE(wait_until([&] { return d.messages().size() == 2; }, 10s));
  EXPECT_EQ(d.messages()[1], "two");
  ASSERT_TRUE(wait_until([&] { return read_file(d.data.path() / "queue.json").find("two") == std::string::npos; }, 5s));
  EXPECT_TRUE(d.b->wait_output("result=sent id=sess-0001"));
}

TEST(PelkHub, ARefusedSendStaysQueued) {
  Desk d;
  ASSERT_TRUE(d.b);
  // The desktop app refuses: the message stays queued and is not tried again on the next passes.
  d.state("idle", json::array({{{"send", {{"type", "error"}, {"originalType", "session:message"}, {"message", "No."}}}}}));
  d.queue("refused");
  ASSERT_TRUE(d.b->wait_output("result=\"send failed\" id=sess-0001 code=daemon", 10s)) << d.b->out();
  ASSERT_TRUE(d.listed_again());
  ASSERT_TRUE(d.listed_again());
  EXPECT_EQ(d.messages().size(), 1u);
  EXPECT_NE(read_file(d.data.path() / "queue.json").find("refused"), std::string::npos);
}

TEST(PelkHub, ATimedOutSendCountsAsSent) {
  Desk d;
  ASSERT_TRUE(d.b);
  d.state("idle", json::array());  // never answered
  d.queue("slow");
  ASSERT_TRUE(d.b->wait_output("result=sent id=sess-0001 code=timeout", 15s)) << d.b->out();
  EXPECT_EQ(read_file(d.data.path() / "queue.json").find("slow"), std::string::npos);
  ASSERT_TRUE(d.listed_again());
  EXPECT_EQ(d.messages(), (std::vector<std::string>{"slow"}));
}

TEST(PelkHub, InterruptPressesEscapeInThePane) {
  Desk d;
  ASSERT_TRUE(d.b);
  d.state("idle");
  ASSERT_TRUE(d.tmux.tmux({"new-session", "-d", "-s", kPane, "-x", "80", "-y", "10", "cat -v"}));
  auto [st, body] = d.call("POST", "/api/sessions/" + kSession + "/interrupt", "{}");
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(body, json({{"ok", true}}));
  ASSERT_TRUE(wait_until(
      [&] {
        auto shown = d.tmux.tmux({"capture-pane", "-p", "-t", kPane});
        return shown && shown->find("^[") != std::string::npos;
      },
      3s));

  // Without a pane there is nothing to press.
  d.state("idle", json::array(), "");
  auto [none, why] = d.call("POST", "/api/sessions/" + kSession + "/interrupt", "{}");
  EXPECT_EQ(none, 409) << why;
  EXPECT_EQ(why["message"], "This session has no pane to interrupt.");
}

// A running session's pane is read with the list, an idle one's by the hub's idle reads.
TEST(PelkHub, ALimitInThePaneIsNotedAndResumed) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "idle");
    Desk d;
    ASSERT_TRUE(d.b);
    d.state("idle", json::array({{{"send", {{"type", "session:message-sent"}, {"sessionId", "$sessionId"}}}}}), kPane,
            running);
    auto [on, set] = d.call("POST", "/api/limits", R"({"autoResume":true})");
    ASSERT_EQ(on, 200) << set;
    // A limit that reset two minutes ago: the resume is due at once.
    auto reset =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()) - 120s;
    ASSERT_TRUE(d.tmux.tmux({"new-session", "-d", "-s", kPane, "-x", "120", "-y", "10",
                             "printf 'Claude AI usage limit reached|" + std::to_string(reset.count()) + "\\n'; cat"}));
    if (running) {
      auto [st, body] = d.call("GET", "/api/sessions?view=running");
      ASSERT_EQ(st, 200) << body;
      ASSERT_EQ(body["sessions"].size(), 1u) << body;
      EXPECT_EQ(body["sessions"][0]["limited"]["text"], "Usage limit reached") << body;
    }
    // The hub runs while a phone's stream is open; its pass sends the resume.
    net::Headers h;
    h.set("Authorization", "Bearer " + kOwner);
    h.set("X-Pelk-Mobile", "1");
    std::ignore = d.b->call("GET", "/api/stream", {}, h, 0, 500ms);
    ASSERT_TRUE(wait_until([&] { return d.messages() == std::vector<std::string>{"continue"}; }, 10s)) << d.b->out();
  }
}

// A sandbox starts only for a thread the bridge can confirm: an id that the desktop app's daemon
// does not know, or a made-up direct thread, is refused; so is every id while the daemon cannot
// be asked. None of them gets a box.
TEST(PelkSandbox, AStartNeedsAThreadTheBridgeConfirms) {
  Desk d;
  ASSERT_TRUE(d.b);
  d.fake->script("session:get", {{{"send", {{"type", "session:get"}}}}});
  const std::string start = json{{"action", "start"}}.dump();
  for (const std::string id : {"sess-made-up-1", "acp-made-up-0001"}) {
    auto [st, body] = d.call("POST", "/api/sessions/" + id + "/sandbox", start);
    EXPECT_EQ(st, 404) << id << body;
    EXPECT_EQ(body.value("message", ""), "session not found") << id;
  }
  d.fake->stop();
  auto [st, body] = d.call("POST", "/api/sessions/sess-made-up-1/sandbox", start);
  EXPECT_EQ(st, 503) << body;
  EXPECT_TRUE(body.value("message", "").starts_with(
      "The sandbox was not started because this session could not be looked up."))
      << body;
  for (const std::string id : {"sess-made-up-1", "acp-made-up-0001"}) {
    auto [got, status] = d.call("GET", "/api/sessions/" + id + "/sandbox");
    EXPECT_EQ(got, 200);
    EXPECT_EQ(status.value("state", ""), "none") << id << status;
  }
}

}  // namespace
}  // namespace tolvo::test
