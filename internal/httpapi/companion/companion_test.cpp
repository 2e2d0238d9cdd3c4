// The companion group's handlers over stand-ins for what a Linux test machine lacks: the
// desktop app's daemon, a watched screen, the owner-setup gate and the relay's answers.
#include "internal/httpapi/companion/companion.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <deque>

#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/testing.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::httpapi {
namespace {

using nlohmann::json;
using Steady = std::chrono::steady_clock;

// The desktop app's daemon: each call takes the next scripted reply (a failure when none is
// left) and is recorded.
class FakeDaemon : public daemon::Caller {
 public:
  std::deque<Result<json>> replies;
  std::vector<json> asked;

  Result<json> call(const Context&, const json& request, const daemon::Opt& opt) override {
    asked.push_back(request);
    if (replies.empty()) return std::unexpected(daemon::failure({"timeout", "The desktop app did not answer.", false, ""}));
    Result<json> r = replies.front();
    replies.pop_front();
    // Only the reply the matcher accepts counts, as the client does.
    if (r && opt.match && !opt.match(*r).done) return std::unexpected(daemon::failure({"timeout", "no reply", false, ""}));
    return r;
  }
  daemon::Snapshot snapshot() override { return {}; }
};

struct Rig {
  testing::Bridge b;
  std::string key = std::string(64, 'a');
  Companion::Deps deps;
  std::shared_ptr<Companion> c;
  Steady::time_point now = Steady::now();
  std::vector<std::pair<std::string, std::string>> linked;  // on_link calls
  int copies = 0;                                            // phones_changed calls
  int notices = 0;                                           // notice_owners calls

  Rig() {
    b.server->local_key = key;
    Phones::Deps pd;
    pd.guards = b.server.get();
    pd.keeper = b.server->keeper;
    pd.log = b.server->process_log;
    pd.on_link = [this](const std::string& kh, const std::string& role) { linked.emplace_back(kh, role); };
    pd.phones_changed = [this] { ++copies; };
    deps.guards = b.server.get();
    deps.keeper = b.server->keeper;
    deps.phones = std::make_shared<Phones>(std::move(pd));
    deps.log = b.server->process_log;
    deps.notice_owners = [this] { ++notices; };
    deps.clock = [this] { return now; };
  }
  Companion& make() {
    c = std::make_shared<Companion>(deps);
    return *c;
  }
  net::Request req(std::string method, std::string_view target, std::string body = {}) {
    net::Request r = net::make_request(std::move(method), target, std::move(body));
    r.host = "127.0.0.1:8765";
    r.headers.set("X-Pelk-Local", key);
    return r;
  }
  // One call to a handler: the recorder with its answer.
  net::Recorder run(void (Companion::*h)(net::ResponseWriter&, net::Request&), net::Request r) {
    net::Recorder w;
    ((*c).*h)(w, r);
    return w;
  }
  net::Recorder run(void (Companion::*h)(net::ResponseWriter&, net::Request&), std::string method,
                    std::string_view target, std::string body = {}) {
    return run(h, req(std::move(method), target, std::move(body)));
  }
  json status() {
    auto w = run(&Companion::companion_status, "GET", "/companion/status");
    EXPECT_EQ(w.code(), 200) << w.body;
    return json::parse(w.body);
  }
};

std::string err_code(const net::Recorder& w) {
  auto j = json::parse(w.body, nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() + ": " + j["message"].get<std::string>()
                                              : "";
}

TEST(CompanionStatus, LineOfEveryStateAndSwitch) {
  struct Case {
    std::string state;
    bool on;
    std::string line;
  } cases[] = {
      {"up", false, "Remote control is off. This Mac stays private."},
      {"off", true, "Remote control is off. This Mac stays private."},
      {"up", true, "Your phone can reach this Mac from anywhere."},
      {"full", true, "Your phone reaches this Mac on this Wi-Fi. Your Tolvo account already has the 32 computers the "
                     "relay takes, and the companion keeps trying."},
      {"dialing", true, "Opening the path your phone uses away from home."},
      {"limited", true, "Your phone reaches this Mac on this Wi-Fi. The relay takes no more new computers from this "
                        "network for now, and the companion keeps trying."},
      {"local", true, "This Mac is visible on this Wi-Fi."},
      {"no-account", true, "This Mac is visible on this Wi-Fi."},
  };
  for (const Case& c : cases) EXPECT_EQ(companion_line(c.state, c.on), c.line) << c.state << " " << c.on;
}

TEST(CompanionStatus, DefaultsWithoutHooksAndNames) {
  Rig rig;
  rig.deps.keeper = nullptr;
  rig.make();
  json s = rig.status();
  EXPECT_EQ(s["line"], "This Mac is visible on this Wi-Fi.");
  EXPECT_EQ(s["name"], "This Mac");
  EXPECT_EQ(s["on"], true);
  EXPECT_EQ(s["state"], "local");
  EXPECT_EQ(s["phones"], json::array());
  EXPECT_EQ(s["pelk"], "absent");
  EXPECT_EQ(s["sidebar"], "");
  EXPECT_EQ(s["screen"], (json{{"available", false}, {"on", false}}));
  EXPECT_FALSE(s.contains("diagnostics"));
  EXPECT_FALSE(s.contains("diagnosticsAnswered"));

  struct Case {
    std::string given, shown;
  } names[] = {{"  ", "This Mac"}, {" Studio ", "Studio"}, {"", "This Mac"}};
  for (const Case& n : names) {
    rig.deps.computer_name = [n] { return n.given; };
    rig.deps.remote_on = [] { return false; };
    rig.deps.remote_state = [] { return "up"; };
    rig.deps.diagnostics_on = [] { return false; };
    rig.deps.diagnostics_answered = [] { return true; };
    rig.make();
    s = rig.status();
    EXPECT_EQ(s["name"], n.shown) << n.given;
    EXPECT_EQ(s["line"], "Remote control is off. This Mac stays private.");
    EXPECT_EQ(s["diagnostics"], false);
    EXPECT_EQ(s["diagnosticsAnswered"], true);
  }
}

TEST(CompanionStatus, PhoneRowsShowRolesOwnersAndGuests) {
  for (bool replies : {false, true}) {
    Rig rig;
    rig.deps.guest_replies = replies;
    rig.make();
    auto& keeper = *rig.b.server->keeper;
    auto owner = keeper.device_store().add_device("Owner \"phone\"", "owner");
    auto member = keeper.device_store().add_device("Member", "member");
    pair::Guest g{.projects = {"p1"}, .sessions = {}, .mode = "reply", .ends = pair::Clock::now() + std::chrono::hours(2)};
    auto guest = keeper.guest_store().add_guest("Guest", g);
    ASSERT_TRUE(owner && member && guest);
    json phones = rig.status()["phones"];
    ASSERT_EQ(phones.size(), 3u) << phones;
    for (const json& p : phones) {
      if (p["id"] == owner->device.id) {
        EXPECT_EQ(p["role"], "owner");
        EXPECT_EQ(p["name"], pair::shown_name("Owner \"phone\""));
      } else if (p["id"] == member->device.id) {
        EXPECT_EQ(p["role"], "member");
        EXPECT_FALSE(p.contains("ownerSince")) << p;
        EXPECT_FALSE(p.contains("guest")) << p;
      } else {
        EXPECT_EQ(p["role"], "guest");
        EXPECT_EQ(p["guest"]["mode"], replies ? "reply" : "watch") << p;
      }
    }
    // The stored limits keep their mode.
    for (const auto& d : keeper.device_store().list()) {
      if (d.guest) {
        EXPECT_EQ(d.guest->mode, "reply");
      }
    }
  }
}

TEST(CompanionSidebar, ReadRemembersAndFallsBack) {
  Rig rig;
  auto d = std::make_shared<FakeDaemon>();
  std::string pelk = "up";
  rig.deps.daemon = d;
  rig.deps.pelk_now = [&](const Context&) { return pelk; };
  rig.make();

  // A side the desktop app does not know reads as "left", and is remembered for 8 s.
  d->replies.push_back(json{{"type", "vrisk:minimapPosition"}, {"position", "middle"}});
  EXPECT_EQ(rig.status()["sidebar"], "left");
  ASSERT_EQ(d->asked.size(), 1u);
  EXPECT_EQ(d->asked[0], (json{{"type", "vrisk:minimapPosition:get"}}));
  rig.now += std::chrono::seconds(7);
  EXPECT_EQ(rig.status()["sidebar"], "left");
  EXPECT_EQ(d->asked.size(), 1u);

  // Stale: the daemon is asked again, and a failed call keeps the remembered side.
  rig.now += std::chrono::seconds(2);
  EXPECT_EQ(rig.status()["sidebar"], "left");
  EXPECT_EQ(d->asked.size(), 2u);

  // Without a position the side is "left" as well; "right" is taken as given.
  d->replies.push_back(json{{"type", "vrisk:minimapPosition"}, {"position", "right"}});
  EXPECT_EQ(rig.status()["sidebar"], "right");

  // With the desktop app closed the daemon is not asked and the side is empty.
  for (std::string word : {"closed", "absent"}) {
    pelk = word;
    rig.now += std::chrono::seconds(30);
    size_t before = d->asked.size();
    json s = rig.status();
    EXPECT_EQ(s["sidebar"], "") << word;
    EXPECT_EQ(s["pelk"], word);
    EXPECT_EQ(d->asked.size(), before) << word;
  }
}

TEST(CompanionSidebar, SetChecksAndRemembersTheKeptSide) {
  Rig rig;
  auto d = std::make_shared<FakeDaemon>();
  rig.deps.daemon = d;
  rig.deps.pelk_now = [](const Context&) { return std::string("up"); };
  rig.make();
  auto set = [&](std::string body) { return rig.run(&Companion::companion_sidebar, "POST", "/companion/sidebar", body); };

  EXPECT_EQ(err_code(set(R"({"position": "top"})")), "bad_request: position must be left or right");
  EXPECT_EQ(err_code(set("[1]")), "bad_request: bad body");
  EXPECT_TRUE(d->asked.empty());

  // A kept side the bridge does not know is refused and nothing is remembered.
  d->replies.push_back(json{{"type", "vrisk:minimapPosition"}, {"position", "middle"}});
  auto w = set(R"({"position": "left"})");
  EXPECT_EQ(w.code(), 502);
  EXPECT_EQ(err_code(w), "daemon: The desktop did not keep the sidebar side.");

  // A reply without a position keeps the requested side, trimmed; status then reads it
  // without asking the daemon.
  d->replies.push_back(json{{"type", "vrisk:minimapPosition"}});
  EXPECT_EQ(set(R"({"position": " right "})").code(), 204);
  EXPECT_EQ(d->asked.back(), (json{{"type", "vrisk:minimapPosition:set"}, {"position", "right"}}));
  size_t asked = d->asked.size();
  rig.now += std::chrono::seconds(7);
  EXPECT_EQ(rig.status()["sidebar"], "right");
  EXPECT_EQ(d->asked.size(), asked);

  // A daemon that does not answer is the daemon failure answer.
  w = set(R"({"position": "left"})");
  EXPECT_EQ(w.code(), 504);
  EXPECT_EQ(err_code(w), "timeout: The desktop app did not answer.");

  rig.deps.daemon = nullptr;
  rig.make();
  EXPECT_EQ(err_code(set(R"({"position": "left"})")), "daemon: could not save the sidebar");
}

TEST(CompanionPhones, OwnerChangeTellsTheRelayOnce) {
  Rig rig;
  rig.make();
  auto& keeper = *rig.b.server->keeper;
  auto a = keeper.device_store().add_device("A", "owner");
  auto b = keeper.device_store().add_device("B", "member");
  auto browser = keeper.device_store().add_device(std::string(kBrowserPrefix) + "Laptop", "member");
  ASSERT_TRUE(a && b && browser);
  auto owner = [&](const std::string& id) {
    return rig.run(&Companion::companion_owner, "POST", "/companion/phone/owner", json{{"id", id}}.dump());
  };

  // The owner again: nothing changes, nothing is told.
  EXPECT_EQ(owner(a->device.id).code(), 204);
  EXPECT_TRUE(rig.linked.empty());
  EXPECT_EQ(rig.copies, 0);
  EXPECT_EQ(rig.notices, 0);

  EXPECT_EQ(owner(b->device.id).code(), 204);
  std::vector<std::pair<std::string, std::string>> want = {{relay_hash(a->token), "member"},
                                                           {relay_hash(b->token), "owner"}};
  std::sort(rig.linked.begin(), rig.linked.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(rig.linked, want);
  EXPECT_EQ(rig.copies, 1);
  EXPECT_EQ(rig.notices, 1);
  std::string log = rig.b.process_log();
  EXPECT_NE(log.find(a->device.id), std::string::npos) << log;
  EXPECT_NE(log.find(b->device.id), std::string::npos) << log;

  auto w = owner(browser->device.id);
  EXPECT_EQ(w.code(), 409);
  EXPECT_EQ(err_code(w), "browser: A browser stays a member.");
  EXPECT_EQ(err_code(owner("nope")), "not_found: no phone with that id");
  EXPECT_EQ(rig.copies, 1);
}

TEST(CompanionPhones, RoleChangeRules) {
  Rig rig;
  bool watched = false;
  int viewers = 0;
  int gated = 0;
  rig.deps.screen_watched = [&] { return watched; };
  rig.deps.owner_setup = [&](const std::function<void(int)>& fn) {
    ++gated;
    fn(viewers);
  };
  rig.make();
  auto& keeper = *rig.b.server->keeper;
  auto a = keeper.device_store().add_device("A", "owner");
  auto b = keeper.device_store().add_device("B", "member");
  ASSERT_TRUE(a && b);
  auto role = [&](const std::string& body) {
    return rig.run(&Companion::companion_role, "POST", "/companion/phone/role", body);
  };
  auto to = [](const std::string& id, const std::string& r) { return json{{"id", id}, {"role", r}}.dump(); };

  struct Case {
    std::string body;
    int status;
    std::string code;
  } cases[] = {
      {to(b->device.id, "guest"), 400, "bad_request: role must be owner or member"},
      {to(b->device.id, "admin"), 400, "bad_request: role must be owner or member"},
      {to(a->device.id, "member"), 409,
       "last_owner: This is the Mac's last owner. Make another of your devices an owner first."},
      {to("nope", "owner"), 404, "not_found: no device with that id"},
      // An object that does not end within 256 bytes is no body; bytes after one are ignored.
      {R"({"id": ")" + std::string(300, 'x') + R"("})", 400, "bad_request: bad body"},
      {to(b->device.id, "member") + std::string(300, ' ') + "garbage", 204, ""},
  };
  for (const Case& c : cases) {
    auto w = role(c.body);
    EXPECT_EQ(w.code(), c.status) << c.body;
    EXPECT_EQ(err_code(w), c.code) << c.body;
  }
  EXPECT_TRUE(rig.linked.empty());

  // A watched screen, either way, refuses the change; it goes through once the watcher left.
  for (int how : {0, 1}) {
    watched = how == 0;
    viewers = how == 1 ? 1 : 0;
    auto w = role(to(b->device.id, "owner"));
    EXPECT_EQ(w.code(), 409);
    EXPECT_EQ(err_code(w), "screen_shared: Someone is watching a desktop through Tolvo. Stop that first, then "
                           "change who owns this Mac.");
  }
  watched = false;
  viewers = 0;
  EXPECT_EQ(role(to(b->device.id, "owner")).code(), 204);
  EXPECT_EQ(rig.linked, (std::vector<std::pair<std::string, std::string>>{{relay_hash(b->token), "owner"}}));
  EXPECT_EQ(rig.notices, 1);
  EXPECT_EQ(gated, 9);

  // A host never changes roles from here.
  rig.deps.host_mode = true;
  rig.make();
  auto w = role(to(b->device.id, "member"));
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
}

TEST(CompanionPhones, ShortLocalKeyRefusesOnlyTheRoleRoute) {
  Rig rig;
  rig.key = "short-key";
  rig.b.server->local_key = rig.key;
  rig.make();
  auto& keeper = *rig.b.server->keeper;
  auto a = keeper.device_store().add_device("A", "owner");
  auto b = keeper.device_store().add_device("B", "member");
  ASSERT_TRUE(a && b);
  auto w = rig.run(&Companion::companion_role, "POST", "/companion/phone/role",
                   json{{"id", b->device.id}, {"role", "owner"}}.dump());
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.body, "404 page not found\n");
  EXPECT_EQ(rig.run(&Companion::companion_owner, "POST", "/companion/phone/owner", json{{"id", b->device.id}}.dump())
                .code(),
            204);
  EXPECT_EQ(
      rig.run(&Companion::companion_phone, "POST", "/companion/phone", json{{"id", a->device.id}}.dump()).code(), 204);
  EXPECT_EQ(keeper.device_store().list().size(), 1u);
}

TEST(CompanionReports, ConsentAndReportBodies) {
  Rig rig;
  std::vector<bool> consents;
  std::vector<size_t> queued;
  rig.make();
  auto consent = [&](std::string body) {
    return rig.run(&Companion::companion_diagnostics, "POST", "/companion/diagnostics", body);
  };
  auto report = [&](size_t n) {
    return rig.run(&Companion::companion_report, "POST", "/companion/diagnostics/report", std::string(n, ' '));
  };

  // Without the recorder: a good consent is unavailable, an oversized report still too large.
  EXPECT_EQ(err_code(consent(R"({"allowed": true})")), "unavailable: Crash reports are not available on this computer.");
  EXPECT_EQ(err_code(report(kCompanionReportMost + 1)), "too_large: The report is too large.");
  EXPECT_EQ(report(kCompanionReportMost + 1).code(), 413);
  EXPECT_EQ(report(10).code(), 503);

  rig.deps.set_diagnostics = [&](bool on) -> Status {
    consents.push_back(on);
    return {};
  };
  rig.deps.queue_report = [&](std::string_view raw) -> Status {
    if (raw.starts_with("x")) return fail("diag: not a companion report");
    queued.push_back(raw.size());
    return {};
  };
  rig.make();
  for (std::string bad : {"{}", R"({"allowed": null})", R"({"allowed": "yes"})", "", "[]"}) {
    auto w = consent(bad);
    EXPECT_EQ(w.code(), 400) << bad;
    EXPECT_EQ(err_code(w), "bad_request: allowed must be true or false") << bad;
  }
  EXPECT_EQ(consent(R"({"allowed": false})").code(), 204);
  EXPECT_EQ(consents, std::vector<bool>{false});

  EXPECT_EQ(report(kCompanionReportMost).code(), 204);
  EXPECT_EQ(report(kCompanionReportMost + 1).code(), 413);
  EXPECT_EQ(queued, std::vector<size_t>{kCompanionReportMost});
  auto w = rig.run(&Companion::companion_report, "POST", "/companion/diagnostics/report", "x");
  EXPECT_EQ(err_code(w), "bad_request: That is not a report this bridge sends.");
}

TEST(CompanionReports, FeedbackPassesTheRelaysAnswerThrough) {
  Rig rig;
  rig.make();
  auto send = [&](std::string body) {
    return rig.run(&Companion::companion_feedback, "POST", "/companion/feedback", std::move(body));
  };
  // A host has no relay to send through; the body is not even read.
  auto w = send("not json");
  EXPECT_EQ(w.code(), 503);
  EXPECT_EQ(err_code(w), "no_relay: This Mac has no Tolvo relay to send through. Send it by mail instead.");

  Result<relay::FeedbackAnswer> answer = relay::FeedbackAnswer{};
  std::vector<size_t> sent;
  rig.deps.send_feedback = [&](const Context&, std::string_view report) {
    sent.push_back(report.size());
    return answer;
  };
  rig.make();

  // Exactly the limit goes out; one byte more does not.
  std::string big = "\"" + std::string(relay::kFeedbackMax - 2, 'p') + "\"";
  answer = relay::FeedbackAnswer{200, R"({"ok":true})"};
  w = send(big);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body, R"({"ok":true})");
  EXPECT_EQ(w.sent_headers.value("Content-Type"), "application/json");
  w = send(big + " ");
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(err_code(w), "too_large: That report is too big. Send fewer or smaller pictures.");
  EXPECT_EQ(sent, std::vector<size_t>{relay::kFeedbackMax});

  struct Case {
    Result<relay::FeedbackAnswer> relay;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {relay::FeedbackAnswer{429, R"({"error":"slow_down"})"}, "{}", 429, R"({"error":"slow_down"})"},
      {relay::FeedbackAnswer{200, "<html>hi</html>"}, "{}", 502,
       "relay_unreachable: The Tolvo relay could not take the report. Try again, or send it by mail."},
      {relay::FeedbackAnswer{700, "{}"}, "{}", 502,
       "relay_unreachable: The Tolvo relay could not take the report. Try again, or send it by mail."},
      {std::unexpected(Error("relay: no origin answered")), "{}", 502,
       "relay_unreachable: The Tolvo relay could not be reached. Try again, or send it by mail."},
      {relay::FeedbackAnswer{200, "{}"}, "{not json", 400, "bad_feedback: That report could not be read."},
  };
  for (const Case& c : cases) {
    answer = c.relay;
    w = send(c.body);
    EXPECT_EQ(w.code(), c.status) << c.answer;
    EXPECT_EQ(c.status >= 400 && c.status != 429 ? err_code(w) : w.body, c.answer);
  }
}

TEST(CompanionFolders, StatesOfTheThreeFolders) {
  ::tolvo::testing::TempDir home{"companion-home"};
  std::filesystem::create_directory(home.path() / "Desktop");
  // A file where a folder should be cannot be listed.
  ::tolvo::testing::write_file(home.path() / "Downloads", "x");
  EXPECT_EQ(files::folder_state((home.path() / "Desktop").string()), "allowed");
  EXPECT_EQ(files::folder_state((home.path() / "Documents").string()), "missing");
  EXPECT_EQ(files::folder_state((home.path() / "Downloads").string()), "refused");

  Rig rig;
  rig.make();
  EXPECT_EQ(err_code(rig.run(&Companion::companion_folders, "GET", "/companion/folders")),
            "files: This Mac has no home folder.");
  rig.deps.home = home.path().string();
  rig.make();
  auto w = rig.run(&Companion::companion_folders, "GET", "/companion/folders");
  ASSERT_EQ(w.code(), 200);
  json want = {{"folders",
                {{{"name", "Downloads"}, {"path", (home.path() / "Downloads").string()}, {"state", "refused"}},
                 {{"name", "Desktop"}, {"path", (home.path() / "Desktop").string()}, {"state", "allowed"}},
                 {{"name", "Documents"}, {"path", (home.path() / "Documents").string()}, {"state", "missing"}}}}};
  EXPECT_EQ(json::parse(w.body), want);
}

}  // namespace
}  // namespace tolvo::httpapi
