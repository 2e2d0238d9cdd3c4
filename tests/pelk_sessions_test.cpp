// Desktop-app sessions through a running bridge and the daemon stand-in in its user's home:
// the list, a creation that another phone's failure does not end, attachments stored through
// the daemon's upload, the recent list of a project past the newest 50, and the projects and
// sessions the Mac offers for a guest invite.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using json = nlohmann::json;
using tolvo::testing::write_file;

const std::string kOwner(64, 'a');

struct Desk {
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
    auto r = Bridge::start({.env = {"HOME=" + home.path().string()}, .dir = data.path()});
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
  json list = json::array();
  for (int i = 0; i < 60; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-02-01T10:%02d:00Z", i);
    list.push_back({{"id", "new-" + std::to_string(10000 + i)}, {"projectId", "proj-0001"}, {"updatedAt", stamp}});
  }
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

}  // namespace
}  // namespace tolvo::test
