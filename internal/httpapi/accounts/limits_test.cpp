// The limits book over time: pane readings of one thread, the live hub's passes with a fake
// clock, and what the automatic "continue" does.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "lib/net/recorder.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const timefmt::Time kStart = timefmt::Time(std::chrono::seconds(1'800'000'000));

struct Book {
  ::tolvo::testing::TempDir dir{"limits-book"};
  timefmt::Time clock = kStart;
  std::vector<std::string> sent;
  std::optional<Error> send_fails;
  std::shared_ptr<limits::Prefs> prefs = limits::open(dir.path().string());
  std::unique_ptr<Accounts> g;

  Book() {
    Accounts::Deps d;
    d.clock = [this] { return clock; };
    d.limits = prefs;
    d.send_message = [this](const Context&, const std::string& id, const std::string& text, bool enter) -> Status {
      sent.push_back(id + ":" + text + (enter ? "+enter" : ""));
      if (send_fails) return std::unexpected(*send_fails);
      return {};
    };
    g = std::make_unique<Accounts>(std::move(d));
  }
};

// One moment of a thread "t1": a pane read (when pane is set), then a hub pass.
struct Step {
  std::chrono::seconds at;
  std::optional<std::string> pane;
  std::string until;  // the row's "limited"."until" after the step; "-" for no "limited"
  bool resume_failed;
  size_t sends;  // sends so far
  bool waiting;
};

void run(Book& b, const std::vector<Step>& steps, const std::string& what) {
  json row = {{"id", "t1"}};
  for (size_t i = 0; i < steps.size(); i++) {
    const Step& s = steps[i];
    b.clock = kStart + s.at;
    if (s.pane) {
      // A pane without a limit drops the entry but leaves the row as it was read.
      if (!pane::read_limit(*s.pane, b.clock)) row.erase("limited");
      b.g->note_limit("t1", *s.pane, row);
    }
    std::vector<json> rows = {row};
    bool waiting = b.g->limits_resume(Context::background(), rows, b.clock);
    row = rows[0];
    std::string at = what + " step " + std::to_string(i);
    EXPECT_EQ(row.contains("limited") ? row["limited"]["until"].get<std::string>() : "-", s.until) << at;
    EXPECT_EQ(row.value("resumeFailed", false), s.resume_failed) << at;
    EXPECT_EQ(b.sent.size(), s.sends) << at;
    EXPECT_EQ(waiting, s.waiting) << at;
  }
}

std::string at(std::chrono::seconds d) { return timefmt::rfc3339_seconds(kStart + d); }

TEST(LimitsBook, PaneReadingsOverTime) {
  const std::string in10 = "Rate limit reached. Try again in 10 minutes.";
  const std::string none = "all fine";
  Book b;
  run(b,
      {
          {0s, in10, at(10min), false, 0, true},
          // The relative reset reads later now, but the first reading holds while it stands.
          {5min, in10, at(10min), false, 0, true},
          {10min + 59s, std::nullopt, at(10min), false, 0, true},
          {11min, std::nullopt, at(10min), false, 1, true},
          {12min, in10, at(10min), false, 1, true},
          // Still limited two minutes after the resume: failed, and not sent again.
          {13min, std::nullopt, at(10min), true, 1, false},
          {20min, std::nullopt, at(10min), true, 1, false},
          // The same words after the reset passed are the next limit, resumed again.
          {21min, in10, at(31min), false, 1, true},
          {32min, std::nullopt, at(31min), false, 2, true},
          // A pane without a limit ends the entry; a later limit starts over.
          {33min, none, "-", false, 2, false},
          {34min, in10, at(44min), false, 2, true},
          {45min, std::nullopt, at(44min), false, 3, true},
      },
      "relative");
  EXPECT_EQ(b.sent.front(), "t1:continue+enter");

  // A limit that names no reset is shown and never resumed.
  Book plain;
  run(plain, {{0s, "usage limit reached", "", false, 0, false}, {6h, std::nullopt, "", false, 0, false}}, "no reset");

  // The epoch form gives its reset; with auto-resume off nothing is sent.
  Book off;
  ASSERT_TRUE(off.prefs->set_auto_resume(false));
  std::string epoch = "usage limit reached|" + std::to_string(1'800'000'000 + 60);
  run(off, {{0s, epoch, at(1min), false, 0, false}, {3min, std::nullopt, at(1min), false, 0, false}}, "off");
}

TEST(LimitsBook, SendOutcomes) {
  struct Case {
    const char* what;
    std::optional<Error> err;
    bool failed_at_once;
  };
  const Case cases[] = {
      {"delivered", std::nullopt, false},
      {"refused", Error("daemon: no such session"), true},
      {"timed out", daemon::failure({"timeout", "", false, ""}), false},
      {"lost after writing", daemon::failure({"daemon_unreachable", "", true, ""}), false},
      {"lost before writing", daemon::failure({"daemon_unreachable", "", false, ""}), true},
  };
  for (const auto& c : cases) {
    Book b;
    b.send_fails = c.err;
    run(b,
        {{0s, "Rate limit reached. Try again in 1 minute.", at(1min), false, 0, true},
         {2min, std::nullopt, at(1min), c.failed_at_once, 1, !c.failed_at_once}},
        c.what);
  }
}

TEST(LimitsBook, ThreadsThatLeaveTheListLoseTheirEntry) {
  Book b;
  json row = {{"id", "t1"}};
  b.g->note_limit("t1", "Rate limit reached. Try again in 1 minute.", row);
  std::vector<json> rows = {json{{"id", "t2"}}};
  EXPECT_FALSE(b.g->limits_resume(Context::background(), rows, kStart));
  EXPECT_FALSE(b.g->limits_seen().get("t1"));
}

TEST(LimitsRoutes, BodiesAndAFailedSave) {
  ::tolvo::testing::TempDir dir{"limits-routes"};
  // The data "folder" is a file, so the setting cannot be stored.
  std::string blocker = (dir.path() / "blocker").string();
  ::tolvo::testing::write_file(blocker, "x");
  auto prefs = limits::open(blocker);
  int kicks = 0;
  Accounts g(Accounts::Deps{.limits = prefs, .kick = [&] { kicks++; }});
  for (const char* body : {R"({"autoResume":null})", R"({"autoResume":"yes"})", R"({"autoResume":true,"x":1})", "{}"}) {
    net::Recorder w;
    auto r = net::make_request("POST", "/api/limits", body);
    g.limits_post(w, r);
    EXPECT_EQ(w.code(), 400) << body;
    EXPECT_NE(w.body.find("autoResume must be true or false"), std::string::npos) << body;
  }
  net::Recorder w;
  auto r = net::make_request("POST", "/api/limits", R"({"autoResume":false})");
  g.limits_post(w, r);
  EXPECT_EQ(w.code(), 500);
  EXPECT_NE(w.body.find("\"limits\""), std::string::npos);
  // A 500 means nothing changed.
  EXPECT_TRUE(prefs->auto_resume());
  EXPECT_EQ(kicks, 0);

  Accounts none(Accounts::Deps{});
  net::Recorder absent;
  auto get = net::make_request("GET", "/api/limits");
  none.limits_get(absent, get);
  EXPECT_EQ(absent.code(), 503);
  EXPECT_NE(absent.body.find("no_limits"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::httpapi
