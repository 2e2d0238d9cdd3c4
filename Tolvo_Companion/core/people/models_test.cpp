// The people models on the real `tolvo serve` (invites, joins, owner setup), and on the fake
// bridge for refusals and odd answers.
#include <gtest/gtest.h>

#include <fstream>

#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/people/invite_sheet.hpp"
#include "Tolvo_Companion/core/people/join_window.hpp"
#include "Tolvo_Companion/core/people/testing/people_testing.hpp"
#include "Tolvo_Companion/core/people/words.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"
#include "internal/pair/invite.hpp"
#include "internal/pair/pair.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using companion::testing::drive;
using companion::testing::refreshed;
using tolvo::testing::ScopedEnv;
using Phase = OwnerSetupPhase::Kind;

const std::string kSecret(64, '7');
const std::string kPhoneKey = crypto::base64_encode(std::string(32, 'k'));
const std::string kCode = "4821";

bool png(std::string_view data) { return PhoneInvite::is_png(data); }

// A companion link aimed at a bridge (TOLVO_TEST_PORT): the executor, its requests, the
// bridge object and the people model on it, ready once a status read has been answered.
struct Link {
  ManualExecutor ex;
  Requests requests{ex};
  companion::testing::FakeHost host{ex};
  Bridge bridge{requests, host.host()};
  People people{bridge, host.defaults};
};

class RealServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    // No display for the bridge, so that its own join question never shows.
    // Two direct threads for the scope list, as a restart finds their logs.
    auto acp = data_.path() / "acp";
    std::filesystem::create_directories(acp / "site");
    for (auto [id, title] : {std::pair{"11111111111111111111111111111111", "Fix the login"},
                             std::pair{"22222222222222222222222222222222", "Tidy the docs"}}) {
      std::ofstream(acp / (std::string(id) + ".jsonl"))
          << json{{"op", "meta"}, {"meta", {{"agent", "gemini"}, {"cwd", (acp / "site").string()}, {"started", "2026-01-01T00:00:00Z"}}}}.dump()
          << "\n"
          << json{{"op", "state"}, {"state", {{"title", title}}}}.dump() << "\n";
    }
    auto started = test::Bridge::start(
        {.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret, "DISPLAY=", "WAYLAND_DISPLAY="}, .dir = data_.path()});
    ASSERT_TRUE(started) << started.error().message();
    serve_ = std::move(*started);
    env_.set("TOLVO_TEST_PORT", std::to_string(serve_->port()));
    env_.set("TOLVO_DIR", serve_->dir().string());
    link_ = std::make_unique<Link>();
    ASSERT_TRUE(refreshed(link_->bridge, link_->ex));
    ASSERT_TRUE(link_->bridge.state().ready);
  }

  // The phone's join call as the relay agent replays it.
  net::ClientResponse join(const std::string& link, std::string_view target = "/api/join") {
    auto hash = companion::testing::invite_hash(link);
    EXPECT_TRUE(hash) << (hash ? "" : hash.error().message());
    if (!hash) return {};
    bool ask = target == "/api/join";
    auto r = serve_->call(ask ? "POST" : "GET", target, ask ? R"({"platform":"ios"})" : "",
                          test::join_headers(kSecret, *hash, kPhoneKey, kCode));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : net::ClientResponse{};
  }
  json setup_status() {
    auto r = serve_->get("/local/owner-setup", serve_->local_headers());
    EXPECT_TRUE(r && r->status == 200);
    return r ? json::parse(r->body, nullptr, false) : json();
  }

  // A setup model made and begun, driven until its code shows (or a problem stops it).
  std::unique_ptr<OwnerSetupModel> shown_code() {
    auto m = std::make_unique<OwnerSetupModel>(link_->requests, png, companion::testing::wall_of(link_->ex));
    m->on_close([this] { closed_ = true; });
    m->begin();
    EXPECT_TRUE(drive(link_->ex, [&] { return m->flow().shows_code() || m->flow().phase.kind == Phase::problem; }));
    EXPECT_TRUE(m->flow().shows_code()) << OwnerSetupWords::problem(m->flow().phase.problem);
    return m;
  }

  tolvo::testing::TempDir data_;
  std::unique_ptr<test::Bridge> serve_;
  ScopedEnv env_;
  std::unique_ptr<Link> link_;
  bool closed_ = false;
};

TEST_F(RealServe, OwnerSetupShowsACodeThatMakesTheOwner) {
  auto& ex = link_->ex;
  auto shown = shown_code();
  auto& model = *shown;
  ASSERT_TRUE(model.flow().shows_code());
  ASSERT_TRUE(model.picture());
  auto view = OwnerSetupView::of(model.flow(), true, "en_US", Calendar{"UTC"});
  EXPECT_TRUE(view.picture);
  EXPECT_EQ(view.before[0].text, OwnerSetupWords::scan);

  auto link = companion::testing::read_qr(*model.picture());
  ASSERT_TRUE(link) << link.error().message();
  auto in = join(*link);
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(json::parse(in.body)["status"], "approved");

  ASSERT_TRUE(drive(ex, [&] { return model.flow().phase.kind == Phase::added; }));
  EXPECT_EQ(OwnerSetupView::of(model.flow(), false, "en_US", Calendar{"UTC"}).before[0].text, "Owner added.");
  EXPECT_FALSE(model.picture());
  ASSERT_TRUE(drive(ex, [&] { return closed_; }));
  EXPECT_EQ(setup_status()["available"], false);
}

TEST_F(RealServe, OwnerSetupClosingEndsTheLiveCode) {
  auto& ex = link_->ex;
  auto shown = shown_code();
  auto& model = *shown;
  ASSERT_TRUE(model.flow().shows_code());
  EXPECT_EQ(setup_status()["live"], true);
  model.close();
  EXPECT_FALSE(model.picture());
  auto ending = OwnerSetupView::of(model.flow(), false, "en_US", Calendar{"UTC"});
  EXPECT_EQ(ending.before[0].text, OwnerSetupWords::ending);
  EXPECT_TRUE(ending.buttons.empty());
  ASSERT_TRUE(drive(ex, [&] { return closed_; }));
  EXPECT_EQ(setup_status()["live"], false);
  EXPECT_EQ(setup_status()["available"], true);
}

TEST_F(RealServe, QuittingWhileACodeShowsEndsIt) {
  auto& ex = link_->ex;
  auto shown = shown_code();
  ASSERT_TRUE(shown->flow().ends_on_quit());
  auto started = std::chrono::steady_clock::now();
  auto done = OwnerSetupQuit::send(link_->requests);
  ex.run_until([&] { return *done; }, OwnerSetupQuit::wait);
  EXPECT_LT(std::chrono::steady_clock::now() - started, tolvo::testing::slack(1500ms));
  // On a loaded machine the cancel's answer may come after the wait; it was sent.
  EXPECT_TRUE(ex.run_until([&] { return *done; }, tolvo::testing::slack(10000ms)));
  EXPECT_EQ(setup_status()["live"], false);
}

TEST_F(RealServe, GuestLinkInviteJoinsOnApproval) {
  auto& ex = link_->ex;
  InviteSheet sheet(link_->people, png, companion::testing::wall_of(ex));
  sheet.appear();
  sheet.set_name("Kim");
  sheet.set_role(InviteRole::guest);
  ASSERT_TRUE(drive(ex, [&] { return sheet.state().scope || !sheet.state().scope_note.empty(); }));
  ASSERT_TRUE(sheet.state().scope) << sheet.state().scope_note;
  const auto& sessions = sheet.state().scope->sessions;
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].detail, "site");
  EXPECT_FALSE(sheet.can_make());  // nothing picked yet
  for (const auto& item : sessions) sheet.pick(false, item.id, true);
  sheet.choose_end("1");
  ASSERT_TRUE(sheet.can_make());
  sheet.make(InviteKind::link);
  ASSERT_TRUE(drive(ex, [&] { return !sheet.state().busy && (sheet.state().made || !sheet.state().note.empty()); }));
  ASSERT_TRUE(sheet.state().made) << sheet.state().note;
  auto link = sheet.shareable_link();
  ASSERT_TRUE(link);
  ASSERT_EQ(sheet.state().live.size(), 1u);
  const auto& live = sheet.state().live[0];
  EXPECT_EQ(live.role, "guest");
  EXPECT_EQ(live.guest->sessions, (std::vector<std::string>{"acp-11111111111111111111111111111111",
                                                              "acp-22222222222222222222222222222222"}));
  EXPECT_EQ(live.guest->mode, "watch");

  auto asked = join(*link);
  ASSERT_EQ(asked.status, 200) << asked.body;
  EXPECT_EQ(json::parse(asked.body)["status"], "waiting");

  // The link reads the joins after each status read; the queue opens the window once.
  std::vector<JoinStep> steps;
  attach_joins(link_->people, [&](JoinStep st) { steps.push_back(st); });
  ASSERT_TRUE(refreshed(link_->bridge, ex));
  auto joins = link_->people.state().joins;
  ASSERT_EQ(joins.size(), 1u);
  const auto r = joins[0];
  EXPECT_EQ(r.code, kCode);
  EXPECT_EQ(r.fp, pair::key_print(kPhoneKey));
  EXPECT_EQ(r.guest->sessions, live.guest->sessions);
  // Closed by hand, the same requests on the next poll do not open it again.
  ASSERT_TRUE(refreshed(link_->bridge, ex));
  EXPECT_EQ(steps, (std::vector<JoinStep>{JoinStep::open, JoinStep::stay}));

  JoinApproval approval(link_->people);
  approval.set_joins(joins);
  auto view = [&] { return approval.view(joins, "Desk", false, "", std::chrono::system_clock::now(), Calendar{"UTC"}, "en_US"); };
  EXPECT_FALSE(view().blocks[0].approve);
  EXPECT_TRUE(view().blocks[0].deny);
  EXPECT_TRUE(view().blocks[0].deny_default);
  EXPECT_EQ(view().blocks[0].title, "Kim wants to join Desk as a Guest. Code 4821.");
  ASSERT_TRUE(ex.run_until([&] { return !approval.names().sessions.empty(); }));
  EXPECT_EQ(view().blocks[0].sees[0].text, "Sees only Fix the login and Tidy the docs.");
  ex.advance(999ms);
  EXPECT_FALSE(view().blocks[0].approve);
  ex.advance(1ms);
  EXPECT_TRUE(view().blocks[0].approve);

  std::optional<Answer> answered;
  link_->requests.send(LocalRequest::make(JoinApprovals::approve(r.id), JoinApprovals::body(r), 8),
                       [&](Answer a) { answered = std::move(a); });
  ASSERT_TRUE(ex.run_until([&] { return answered.has_value(); }));
  ASSERT_TRUE(*answered);
  EXPECT_EQ((*answered)->status, 204) << (*answered)->body;
  auto token = join(*link, "/api/join?wait=1");
  ASSERT_EQ(token.status, 200) << token.body;
  auto j = json::parse(token.body);
  EXPECT_EQ(j["status"], "approved");
  EXPECT_FALSE(j["key"].get<std::string>().empty());
  ASSERT_TRUE(refreshed(link_->bridge, ex));
  EXPECT_EQ(steps.back(), JoinStep::close);
  EXPECT_TRUE(link_->people.state().joins.empty());

  // The guest that joined shows with its end, and takes more days.
  auto joined = PhoneInvite::joined(link_->people.state().phones, sheet.state().before);
  ASSERT_TRUE(joined && joined->guest && joined->guest->ends);
  EXPECT_EQ(PhoneWords::role(*joined, std::chrono::system_clock::now()), "Guest, ends in 1 day");
  auto ends = GuestExtend::ends(joined->guest->ends, 1, std::chrono::system_clock::now());
  std::optional<Answer> extended;
  link_->requests.send(LocalRequest::make(GuestExtend::path, GuestExtend::body(joined->id, ends), 8),
                       [&](Answer a) { extended = std::move(a); });
  ASSERT_TRUE(ex.run_until([&] { return extended.has_value(); }));
  ASSERT_TRUE(*extended);
  EXPECT_EQ((*extended)->status, 204) << (*extended)->body;
}

TEST_F(RealServe, MemberQrInviteShowsItsOwnCodeAndCancels) {
  auto& ex = link_->ex;
  InviteSheet sheet(link_->people, png, companion::testing::wall_of(ex));
  sheet.appear();
  sheet.set_name("  Kim  ");
  sheet.make(InviteKind::qr);
  ASSERT_TRUE(drive(ex, [&] { return !sheet.state().busy && (sheet.state().made || !sheet.state().note.empty()); }));
  ASSERT_TRUE(sheet.state().made) << sheet.state().note;
  ASSERT_TRUE(sheet.state().code);
  auto text = companion::testing::read_qr(*sheet.state().code);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, sheet.state().made->link);
  ASSERT_EQ(sheet.state().live.size(), 1u);
  EXPECT_EQ(InviteWords::name(sheet.state().live[0]), "Kim");

  sheet.invite_someone_else();
  EXPECT_FALSE(sheet.state().made);
  EXPECT_FALSE(sheet.state().code);
  EXPECT_EQ(sheet.state().live.size(), 1u);
  sheet.cancel(sheet.state().live[0]);
  ASSERT_TRUE(drive(ex, [&] { return !sheet.state().live_busy && sheet.state().live.empty(); }));
  EXPECT_EQ(sheet.state().note, "");
}

TEST_F(RealServe, RolesAndGuestExtensionOnSeededDevices) {
  auto keeper = pair::Keeper::load(serve_->dir(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto ana = (*keeper)->device_store().add_device("Ana", "owner");
  auto bo = (*keeper)->device_store().add_device("Bo", "member");
  auto now = std::chrono::system_clock::now();
  auto gia = (*keeper)->guest_store().add_guest(
      "Gia", pair::Guest{.projects = {"p"}, .sessions = {}, .mode = "watch", .ends = now + 26h});
  ASSERT_TRUE(ana && bo && gia);
  auto& ex = link_->ex;
  auto phone = [&](const std::string& id) {
    EXPECT_TRUE(refreshed(link_->bridge, ex));
    for (const auto& p : link_->people.state().phones)
      if (p.id == id) return p;
    ADD_FAILURE() << "no phone " << id;
    return CompanionPhone{};
  };
  // Each action through the link's own operation, run to its end (its refresh included).
  auto act = [&](Task<void> t) {
    link_->people.spawn(std::move(t));
    EXPECT_TRUE(drive(ex, [&] { return !link_->people.state().phone_busy && link_->requests.in_flight() == 0; }));
    return link_->people.state().phone_note;
  };
  auto& b = link_->people;
  EXPECT_EQ(PhoneWords::role(phone(gia->device.id), std::chrono::system_clock::now()), "Guest, ends in 1 day");
  EXPECT_TRUE(PhoneWords::can_make_owner(phone(bo->device.id)));

  // Made owner here: kept until a status shows its owner-since time, then marked seen; never
  // noticed either way.
  EXPECT_EQ(act(b.set_role(bo->device.id, true)), "");
  EXPECT_EQ(PhoneWords::role(phone(bo->device.id), now), "Owner");
  EXPECT_NE(b.promoted_here().contains(bo->device.id), b.owners_seen().seen.contains(bo->device.id));
  for (const auto& n : b.state().owner_notices) EXPECT_NE(n.id, bo->device.id);
  EXPECT_EQ(act(b.set_role(ana->device.id, false)), "");
  EXPECT_EQ(act(b.set_role(bo->device.id, false)),
            "That's this Mac's only owner. Make another of your devices an owner first.");

  auto g = phone(gia->device.id);
  EXPECT_EQ(act(b.extend_guest(g, 7)), "");
  auto after = phone(gia->device.id);
  ASSERT_TRUE(after.guest && after.guest->ends && g.guest->ends);
  // From the current end (a day off), not from now.
  EXPECT_EQ(RFC3339::string(*after.guest->ends), RFC3339::string(*g.guest->ends + 7 * 24h));
  EXPECT_EQ(PhoneWords::role(after, std::chrono::system_clock::now()), "Guest, ends in 8 days");
  EXPECT_EQ(act(b.extend_guest(phone(ana->device.id), 7)), "Only a guest's access has an end date.");
}

// On the fake bridge: refusals and odd answers.
class Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", dir_.path().string());
    std::ofstream(dir_.path() / "local.key") << "k\n";
    link_ = std::make_unique<Link>();
    phones(json::array());
  }
  // The phones of the next status answer, read at once.
  void phones(const json& list) {
    fake_.answer("GET /companion/status", {200, json{{"name", "Desk"}, {"phones", list}}.dump()});
    ASSERT_TRUE(refreshed(link_->bridge, link_->ex));
    ASSERT_TRUE(link_->bridge.state().ready);
  }
  // Makes an invite of kind and waits for the make to end.
  const InviteSheetState& make(InviteSheet& sheet, InviteKind kind) {
    sheet.make(kind);
    EXPECT_TRUE(drive(link_->ex, [&] { return !sheet.state().busy; }));
    return sheet.state();
  }

  companion::testing::FakeBridge fake_;
  tolvo::testing::TempDir dir_;
  ScopedEnv env_;
  std::unique_ptr<Link> link_;
};

TEST_F(Fake, RefusedAndOddInviteAnswers) {
  const std::string png_body = "\x89PNG\r\n\x1a\n rest";
  struct Case {
    const char* name;
    InviteKind kind;
    testing::Canned make;
    testing::Canned picture;
    std::string note;
    bool made;
  } cases[] = {
      {"too many", InviteKind::qr, {429, R"({"error":"too_many_invites","message":"Cancel an invite before making another."})"},
       {}, "Cancel an invite before making another.", false},
      {"plain 404", InviteKind::qr, {404, "404 page not found"}, {}, std::string(InviteSheet::not_made), false},
      {"older bridge", InviteKind::qr, {200, "{}"}, {200, png_body}, std::string(InviteSheet::older_bridge), false},
      {"not a png", InviteKind::qr, {200, R"({"id":"0123456789abcdef","link":"https://x.example/join#v1.a","kind":"qr"})"},
       {200, "404 page not found"}, std::string(InviteSheet::code_unread), false},
      {"png", InviteKind::qr, {200, R"({"id":"0123456789abcdef","link":"https://x.example/join#v1.a","kind":"qr"})"},
       {200, png_body}, "", true},
      {"http link", InviteKind::link, {200, R"({"id":"0123456789abcdef","link":"http://x.example/join#v1.a","kind":"link"})"},
       {}, std::string(InviteSheet::link_unread), false},
  };
  for (const auto& c : cases) {
    companion::testing::FakeBridge fake;
    env_.set("TOLVO_TEST_PORT", std::to_string(fake.port()));
    fake.answer("POST /local/invite", c.make);
    fake.answer("GET /local/invite.png", c.picture);
    fake.answer("GET /local/invites", {200, R"({"invites":[]})"});
    InviteSheet sheet(link_->people, png);
    const auto& s = make(sheet, c.kind);
    EXPECT_EQ(s.note, c.note) << c.name;
    EXPECT_EQ(s.made.has_value(), c.made) << c.name;
    // Only a picture of the invite just made is fetched, never the newest one.
    for (const auto& r : fake.requests("GET /local/invite.png"))
      EXPECT_EQ(r.target, "/local/invite.png?id=0123456789abcdef") << c.name;
    bool reached = c.make.status == 200 && std::string(c.name) != "older bridge";
    EXPECT_EQ(fake.requests("GET /local/invites").size(), reached ? 1u : 0u) << c.name;
  }
  // No answer at all.
  env_.set("TOLVO_TEST_PORT", std::to_string(test::free_port_pair()));
  InviteSheet sheet(link_->people, png);
  EXPECT_EQ(make(sheet, InviteKind::qr).note, InviteSheet::not_made);
}

TEST_F(Fake, GatesAndCancels) {
  {
    Link cold;  // no status answered yet
    InviteSheet sheet(cold.people, png);
    EXPECT_FALSE(sheet.can_make());
    sheet.make(InviteKind::qr);
    cold.ex.run();
    EXPECT_TRUE(fake_.requests("POST /local/invite").empty());
  }
  InviteSheet sheet(link_->people, png);
  EXPECT_TRUE(sheet.can_make());
  sheet.set_role(InviteRole::guest);
  for (int i = 0; i < 65; ++i) sheet.pick(true, "p" + std::to_string(i), true);
  EXPECT_EQ(sheet.problem(), "Pick at most 64 projects and 64 sessions.");
  EXPECT_FALSE(sheet.can_make());
  sheet.pick(true, "p0", false);
  EXPECT_TRUE(sheet.can_make());

  LiveInvite inv{"0123456789abcdef", "Kim", "member", "qr", std::nullopt, std::nullopt};
  fake_.answer("POST /local/invites/0123456789abcdef/cancel",
               std::vector<testing::Canned>{{404, R"({"error":"not_found","message":"No such invite."})"}, {204, ""}});
  fake_.answer("GET /local/invites", {200, R"({"invites":[]})"});
  sheet.cancel(inv);
  sheet.cancel(inv);  // a second press while one runs does nothing
  ASSERT_TRUE(drive(link_->ex, [&] { return !sheet.state().live_busy; }));
  EXPECT_EQ(sheet.state().note, "No such invite.");
  EXPECT_EQ(fake_.requests("POST /local/invites/0123456789abcdef/cancel").size(), 1u);
  sheet.cancel(inv);
  ASSERT_TRUE(drive(link_->ex, [&] { return !sheet.state().live_busy; }));
  EXPECT_EQ(sheet.state().note, "");
  EXPECT_EQ(fake_.requests("GET /local/invites").size(), 2u);
}

TEST_F(Fake, FormEndsPickerAndHandOver) {
  auto& ex = link_->ex;
  auto wall = companion::testing::wall_of(ex);
  auto created = wall();
  InviteSheet sheet(link_->people, png, wall);
  EXPECT_EQ(sheet.end_tag(), "7");
  sheet.choose_end("date");
  EXPECT_EQ(sheet.state().draft.end, GuestEnd::date(created + 604800s));
  sheet.set_day(created + 2 * 86400s);
  EXPECT_EQ(sheet.state().draft.end, GuestEnd::date(created + 2 * 86400s));
  sheet.choose_end("30");
  EXPECT_EQ(sheet.state().draft.end, GuestEnd::days(30));
  EXPECT_EQ(sheet.state().day, created + 2 * 86400s);  // kept for a later "A date"
  sheet.set_day(created + 86400s);
  EXPECT_EQ(sheet.state().draft.end, GuestEnd::days(30));  // a days end is left alone
  sheet.choose_end("x");
  EXPECT_EQ(sheet.state().draft.end, GuestEnd::days(7));

  auto item = [](int i) { return ScopeItem{std::to_string(i), "t", ""}; };
  auto list = [&](int projects, int sessions) {
    ScopeList l;
    for (int i = 0; i < projects; ++i) l.projects.push_back(item(i));
    for (int i = 0; i < sessions; ++i) l.sessions.push_back(item(i));
    return l;
  };
  EXPECT_EQ(InviteSheet::picker_height(list(0, 0)), 24);
  EXPECT_EQ(InviteSheet::picker_height(list(1, 0)), 50);
  EXPECT_EQ(InviteSheet::picker_height(list(3, 2)), 172);
  EXPECT_EQ(InviteSheet::picker_height(list(10, 0)), 200);
  EXPECT_EQ(InviteSheet::picker_height(list(5, 5)), 200);

  // A shown code gives way to the phone that joined, never to one that was there before.
  const std::string png_body = "\x89PNG\r\n\x1a\n rest";
  fake_.answer("POST /local/invite", {200, R"({"id":"0123456789abcdef","link":"https://x.example/join#v1.a","kind":"qr"})"});
  fake_.answer("GET /local/invite.png", {200, png_body});
  phones({{{"id", "old"}, {"name", "Ana"}, {"role", "owner"}}});
  make(sheet, InviteKind::qr);
  ASSERT_TRUE(sheet.state().made);
  EXPECT_EQ(sheet.joined_line(), std::nullopt);
  phones({{{"id", "old"}, {"name", "Ana"}, {"role", "owner"}}, {{"id", "new"}, {"name", ""}}});
  EXPECT_EQ(sheet.joined_line(), "The phone joined this Mac.");
  phones({{{"id", "new"}, {"name", "Kim"}}});
  EXPECT_EQ(sheet.joined_line(), "Kim joined this Mac.");
  sheet.invite_someone_else();
  EXPECT_FALSE(sheet.state().made);
  EXPECT_EQ(sheet.state().draft, InviteDraft{});
  EXPECT_EQ(sheet.state().before, (std::set<std::string>{"old"}));
  EXPECT_EQ(sheet.state().day, created + 86400s);
}

TEST_F(Fake, LivePollEveryFiveSecondsWhileShown) {
  fake_.answer("GET /local/invites", std::vector<testing::Canned>{
                                         {200, R"({"invites":[{"id":"a1","kind":"qr"}]})"}, {500, "{}"}, {200, "nope"}});
  InviteSheet sheet(link_->people, png);
  sheet.appear();
  ASSERT_TRUE(link_->ex.run_until([&] { return sheet.state().live.size() == 1; }));
  for (size_t n = 2; n <= 3; ++n) {
    link_->ex.advance(InviteSheet::poll_every);
    ASSERT_TRUE(fake_.wait_for("GET /local/invites", n));
    link_->ex.run_until([] { return false; }, 100ms);
    EXPECT_EQ(sheet.state().live.size(), 1u);  // an unreadable pass keeps the last list
  }
  sheet.disappear();
  link_->ex.advance(30s);
  link_->ex.run_until([] { return false; }, 100ms);
  EXPECT_EQ(fake_.requests("GET /local/invites").size(), 3u);
}

TEST_F(Fake, OwnerSetupCancelBacksOffUntilTheCodeEnds) {
  auto& ex = link_->ex;
  fake_.answer("POST /local/owner-setup", {200, "{}"});  // made, but without an end
  fake_.answer("POST /local/owner-setup/cancel", {503, R"({"error":"busy","message":"x"})"});
  OwnerSetupModel model(link_->requests, png, companion::testing::wall_of(ex));
  bool closed = false;
  model.on_close([&] { closed = true; });
  model.begin();
  ASSERT_TRUE(drive(ex, [&] { return model.flow().phase.kind == Phase::problem; }));
  auto view = OwnerSetupView::of(model.flow(), false, "en_US", Calendar{"UTC"});
  EXPECT_EQ(view.before[0].text, OwnerSetupWords::not_made);
  EXPECT_EQ(view.buttons[0].title, OwnerSetupWords::try_again);
  auto start = ex.now();
  model.close();
  ASSERT_TRUE(drive(ex, [&] { return closed; }, 1s, 120s));
  EXPECT_GE(ex.now() - start, 600s);
  EXPECT_LT(ex.now() - start, 620s);
  auto cancels = fake_.requests("POST /local/owner-setup/cancel").size();
  // 1, 2, 4 and then 8 s apart (the exact waits are the flow's table): never more than 79 in
  // 600 s; fewer when answers take long while the clock moves on.
  EXPECT_GE(cancels, 50u);
  EXPECT_LE(cancels, 79u);
}

TEST_F(Fake, OwnerSetupPictureAndQuit) {
  auto& ex = link_->ex;
  fake_.answer("POST /local/owner-setup", {201, R"({"expires":"2099-01-01T00:00:00Z"})"});
  fake_.answer("GET /local/owner-setup.png", {200, "not a picture"});
  OwnerSetupModel model(link_->requests, png, companion::testing::wall_of(ex));
  model.begin();
  ASSERT_TRUE(drive(ex, [&] { return model.flow().phase.kind == Phase::problem; }));
  EXPECT_EQ(OwnerSetupWords::problem(model.flow().phase.problem), OwnerSetupWords::not_read);
  EXPECT_FALSE(model.picture());
  ASSERT_TRUE(model.flow().ends_on_quit());
  auto done = OwnerSetupQuit::send(link_->requests);
  EXPECT_TRUE(ex.run_until([&] { return *done; }, tolvo::testing::slack(1000ms)));
  auto sent = fake_.requests("POST /local/owner-setup/cancel");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, "{}");
}

TEST_F(Fake, OwnerSetupButtonChecksOnlyWhileReady) {
  auto& ex = link_->ex;
  fake_.answer("GET /local/owner-setup",
               std::vector<testing::Canned>{{200, R"({"available":true,"live":true})"}, {200, R"({"live":true})"}});
  OwnerSetupCheck check(link_->requests);
  check.set_ready(false);
  ex.advance(20s);
  EXPECT_TRUE(fake_.requests("GET /local/owner-setup").empty());
  EXPECT_FALSE(check.available());
  check.set_ready(true);
  ASSERT_TRUE(ex.run_until([&] { return check.available(); }));
  ex.advance(OwnerSetupCheck::every);
  ASSERT_TRUE(ex.run_until([&] { return !check.available(); }));
  EXPECT_EQ(fake_.requests("GET /local/owner-setup").size(), 2u);
  fake_.answer("GET /local/owner-setup", {200, R"({"available":true})"});
  ex.advance(OwnerSetupCheck::every);
  ASSERT_TRUE(ex.run_until([&] { return check.available(); }));
  check.set_ready(false);
  EXPECT_FALSE(check.available());
  ex.advance(20s);
  EXPECT_EQ(fake_.requests("GET /local/owner-setup").size(), 3u);
}

}  // namespace
}  // namespace tolvo::companion
