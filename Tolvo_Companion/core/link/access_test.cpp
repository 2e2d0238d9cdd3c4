// Screen sharing's grants: the verdict rules, the trail of one run, permissions.json, the
// identity check and the words; then the bridge link judging them from statuses and asks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Tolvo_Companion/core/link/access.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/link/testing/model_fixture.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;
using testing::FakeHost;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;
using S = AccessState;
using K = AccessKind;

TEST(AccessDecision, RulesInOrder) {
  const std::string now = "L2";
  struct Case {
    bool app;
    std::optional<bool> helper;
    bool owned;
    std::optional<std::string> sent;
    bool back;
    S state;
  } cases[] = {
      {true, std::nullopt, true, "L1", false, S::allowed},   // the app's own check when the helper is silent
      {false, true, false, std::nullopt, false, S::allowed},  // the helper's yes wins over the app's no
      {true, false, false, std::nullopt, false, S::elsewhere},  // ... and its no over the app's yes
      {true, false, false, "L1", true, S::elsewhere},
      {true, false, true, std::nullopt, false, S::ask},  // an owned bridge falls through to the history
      {false, std::nullopt, true, std::nullopt, true, S::ask},
      {false, std::nullopt, true, now, false, S::ask},
      {false, std::nullopt, true, now, true, S::reopen},
      {false, false, true, now, true, S::reopen},
      {false, std::nullopt, false, "L1", true, S::stale},
      {true, false, true, "L1", false, S::stale},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AccessDecision::state(c.app, c.helper, c.owned, c.sent, now, c.back), c.state)
        << c.app << " " << c.helper.value_or(2) << " " << c.owned << " " << c.sent.value_or("-") << " " << c.back;
}

TEST(AccessTrail, AskAwayAndBack) {
  AccessTrail t{"L2", AccessTrail::marks(std::map<std::string, std::string>{
                          {"screen", "L1"}, {"input", ""}, {"camera", "L1"}})};
  EXPECT_EQ(t.sent, (std::map<K, std::string>{{K::screen, "L1"}}));
  t.resigned();  // asked in an earlier run: never away
  t.activated();
  EXPECT_TRUE(t.back.empty());
  EXPECT_EQ(t.state(K::screen, false, std::nullopt, true), S::stale);
  EXPECT_EQ(t.state(K::input, false, std::nullopt, true), S::ask);

  t.asked(K::input);
  EXPECT_EQ(t.state(K::input, false, std::nullopt, true), S::ask);  // not yet away and back
  t.resigned();
  t.activated();
  EXPECT_EQ(t.state(K::input, false, std::nullopt, true), S::reopen);
  t.asked(K::input);  // asking again starts over
  EXPECT_EQ(t.state(K::input, false, std::nullopt, true), S::ask);
  EXPECT_EQ(t.saved(), (std::map<std::string, std::string>{{"input", "L2"}, {"screen", "L1"}}));
  EXPECT_TRUE(t.settle(K::input));
  EXPECT_FALSE(t.settle(K::input));
  EXPECT_TRUE(AccessTrail::marks(std::nullopt).empty());
  EXPECT_TRUE(AccessTrail{"x"}.saved().empty());
  auto id = new_launch_id();
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, new_launch_id());
}

TEST(AccessRecord, ReadsWholeOrEmpty) {
  AccessRecord full{CompanionMark{"b", "T", std::nullopt}, std::map<std::string, std::string>{{"screen", "L"}}};
  EXPECT_EQ(json::parse(full.encode()), json::parse(R"({"mark":{"bundle":"b","team":"T"},"sent":{"screen":"L"}})"));
  EXPECT_EQ(AccessRecord::read(full.encode()), full);
  EXPECT_EQ(AccessRecord{}.encode(), "{}");
  for (const char* bad : {R"({"mark":{"team":"T"},"sent":{"screen":"L"}})", R"({"sent":{"screen":1}})", "[]", "x",
                          R"({"mark":"b"})"})
    EXPECT_EQ(AccessRecord::read(std::string(bad)), AccessRecord{}) << bad;
  EXPECT_EQ(AccessRecord::read(std::nullopt), AccessRecord{});
  EXPECT_EQ(read_helper_info(R"({"displays":[],"input":false,"screen":true})"), (HelperPermissions{true, false}));
  EXPECT_EQ(read_helper_info(R"({"screen":"yes"})"), (HelperPermissions{}));
  EXPECT_EQ(read_helper_info("not json"), std::nullopt);
}

TEST(MarkCheck, Changes) {
  const CompanionMark cur{"com.tolvo.c", "TEAM", "req"};
  using C = MarkChange::Kind;
  struct Case {
    std::optional<CompanionMark> last;
    std::vector<std::string> earlier;
    std::optional<MarkChange> change;
  } cases[] = {
      {std::nullopt, {}, std::nullopt},
      {std::nullopt, {"", "com.tolvo.c", "pelk.companion"}, MarkChange{C::bundle, "pelk.companion"}},
      {cur, {"pelk.companion"}, std::nullopt},
      {CompanionMark{"old.id", "TEAM", "req"}, {}, MarkChange{C::bundle, "old.id"}},
      {CompanionMark{"com.tolvo.c", std::nullopt, "req"}, {}, MarkChange{C::signature, ""}},  // now signed
      {CompanionMark{"com.tolvo.c", "TEAM", "other"}, {}, MarkChange{C::signature, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(MarkCheck::change(c.last, cur, c.earlier), c.change);
  const CompanionMark unsigned_copy{"com.tolvo.c", std::nullopt, std::nullopt};
  EXPECT_EQ(MarkCheck::change(unsigned_copy, unsigned_copy, {}), std::nullopt);
}

TEST(AccessWords, Texts) {
  EXPECT_EQ(AccessWords::reopen({K::screen}),
            "If Tolvo Companion is on under Screen Recording in System Settings, macOS applies it once the companion "
            "reopens. If it is off there, switch it on first.");
  EXPECT_EQ(AccessWords::reopen({K::screen, K::input}),
            "If Tolvo Companion is on under Screen Recording and Accessibility in System Settings, macOS applies them "
            "once the companion reopens. If it is off there, switch it on first.");
  EXPECT_TRUE(AccessWords::stale(K::input, false).ends_with("with the minus button. Then choose Allow and switch it on again."));
  EXPECT_TRUE(AccessWords::stale(K::input, true).ends_with(
      "with the minus button, or run this in Terminal. Then choose Allow and switch it on again."));
  EXPECT_EQ(AccessWords::lines(K::input, "com.tolvo.c"),
            (std::vector<std::string>{"tccutil reset Accessibility com.tolvo.c", "tccutil reset PostEvent com.tolvo.c"}));
  EXPECT_EQ(AccessWords::lines(K::screen, "a-1.B"), std::vector<std::string>{"tccutil reset ScreenCapture a-1.B"});
  for (const char* bad : {"", "a b", "a/b", "a\"b", "-rf", "caf\u00e9", "a;b"})
    EXPECT_TRUE(AccessWords::lines(K::screen, bad).empty()) << bad;
  EXPECT_TRUE(AccessWords::note({MarkChange::Kind::bundle, "pelk.companion"}, "com.tolvo.c")
                  .starts_with("This version of Tolvo Companion has a new bundle ID, com.tolvo.c, in place of "
                               "pelk.companion. macOS ties"));
  EXPECT_EQ(AccessWords::open(K::screen), "Open Screen Recording");
  EXPECT_TRUE(AccessWords::elsewhere(K::input).starts_with(
      "Tolvo Companion did not start the bridge sharing this screen, so macOS decides Accessibility for that bridge"));
}

TEST(SharingWords, BarFirstAndWatching) {
  auto screen = [](std::vector<std::string> w, std::string control, std::optional<bool> first) {
    CompanionScreen s;
    s.on = true;
    s.watching = w;
    if (!control.empty()) s.control = control;
    s.phone_first = first;
    return s;
  };
  struct Case {
    CompanionScreen s;
    std::optional<std::string> bar, first;
    std::string watching;
  } cases[] = {
      {screen({}, "", std::nullopt), std::nullopt, std::nullopt, "Nobody is watching."},
      {CompanionScreen{}, std::nullopt, std::nullopt, "Nobody is watching."},
      {screen({"Pixel"}, "", true), "Your screen is shared with Pixel.", std::nullopt, "Pixel is watching."},
      {screen({"Pixel", "Tab"}, "", std::nullopt), "Your screen is shared with Pixel, Tab.", std::nullopt,
       "Pixel, Tab are watching."},
      {screen({"Pixel"}, "Pixel", true), "Pixel is controlling this Mac.",
       "Phone first: this Mac's own mouse and keyboard give way to Pixel.",
       "Pixel is controlling this Mac. Phone first is on: your mouse and keyboard give way to it."},
      {screen({}, "Pixel", std::nullopt), "Pixel is controlling this Mac.", std::nullopt, "Pixel is controlling this Mac."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SharingWords::bar(c.s), c.bar);
    EXPECT_EQ(SharingWords::first(c.s), c.first);
    EXPECT_EQ(SharingWords::watching(c.s), c.watching);
  }
}

// The link judging the grants: it reads and writes permissions.json in the support folder.
class Access : public ::testing::Test, protected testing::LinkStage {
 protected:
  Access() {
    env_.unset("TOLVO_COMPANION_BIN");
    fake_.answer("GET /healthz", Canned{200, "ok"});
    fake_.answer("GET /local/joins", Canned{200, R"({"pending":[]})"});
    status(json::object());
  }
  std::unique_ptr<Bridge> link() {
    auto b = std::make_unique<Bridge>(requests_, host_.host());
    b->screen_allows = [this](K k) { return k == K::screen ? app_screen_ : app_input_; };
    return b;
  }
  void status(json screen) {
    fake_.answer("GET /companion/status", Canned{200, json{{"phones", json::array()}, {"screen", screen}}.dump()});
  }
  void read(Bridge& b) {
    b.spawn(b.refresh());
    ASSERT_TRUE(ex_.run_until([&] { return requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  std::string file() { return (dir_.path() / "support" / "permissions.json").string(); }
  AccessRecord stored() { return AccessStore::read(file()); }
  static AccessMap both(S screen, S input) { return {{K::screen, screen}, {K::input, input}}; }

  Requests requests_{ex_};
  FakeHost host_{ex_, (dir_.path() / "support").string(), (dir_.path() / "app").string()};
  bool app_screen_ = false, app_input_ = false;
};

TEST_F(Access, FirstRunWritesTheMarkAndAsksGoThroughTheFile) {
  auto b = link();
  b->load_access();
  EXPECT_EQ(b->state().access_note, "");
  EXPECT_EQ(stored().mark, b->mark());
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(b->state().access, both(S::ask, S::ask));

  b->ask(K::screen);
  EXPECT_EQ(stored().sent, (std::map<std::string, std::string>{{"screen", b->trail().launch}}));
  EXPECT_EQ(b->state().access.at(K::screen), S::ask);
  b->app_resigned();
  b->app_activated();
  EXPECT_EQ(b->state().access.at(K::screen), S::reopen);

  // The next run finds the ask from this one: stale until the grant shows, then forgotten.
  auto next = link();
  next->load_access();
  EXPECT_EQ(next->state().access, both(S::stale, S::ask));
  app_screen_ = true;
  next->app_activated();
  EXPECT_EQ(next->state().access, both(S::allowed, S::ask));
  EXPECT_EQ(stored().sent, (std::map<std::string, std::string>{}));
  auto before = *files::read(file());
  app_input_ = true;  // allowed, never asked: nothing to write
  next->judge_access();
  EXPECT_EQ(next->state().access, both(S::allowed, S::allowed));
  EXPECT_EQ(*files::read(file()), before);
}

TEST_F(Access, TheHelperCountsOnlyWhileSharingIsOn) {
  auto b = link();
  b->load_access();
  app_screen_ = true;
  status({{"available", true}, {"on", false}, {"permissions", {{"screen", false}, {"input", true}}}});
  read(*b);
  EXPECT_EQ(b->state().access, both(S::allowed, S::ask));  // sharing off: the helper's report is ignored
  status({{"available", true}, {"on", true}, {"permissions", {{"screen", false}, {"input", true}}}});
  read(*b);
  EXPECT_EQ(b->state().access, both(S::elsewhere, S::allowed));  // a bridge this run did not start
}

TEST_F(Access, AnEarlierCopysSettingsRaiseTheNoteUntilDismissed) {
  host_.defaults.set("pelk.companion", "theme", "dusk");
  auto b = link();
  b->load_access();
  EXPECT_EQ(b->state().access_note, AccessWords::note({MarkChange::Kind::bundle, "pelk.companion"}, b->bundle()));
  EXPECT_EQ(stored(), AccessRecord{});  // held back until the note goes
  auto again = link();  // a restart shows it again
  again->load_access();
  EXPECT_FALSE(again->state().access_note.empty());
  again->dismiss_access_note();
  EXPECT_EQ(again->state().access_note, "");
  EXPECT_EQ(stored().mark, again->mark());
  auto third = link();
  third->load_access();
  EXPECT_EQ(third->state().access_note, "");

  // A note goes by itself once both grants show.
  AccessStore::write(file(), AccessRecord{CompanionMark{"other.id", std::nullopt, std::nullopt}, std::nullopt});
  auto fourth = link();
  fourth->load_access();
  EXPECT_FALSE(fourth->state().access_note.empty());
  app_screen_ = app_input_ = true;
  fourth->app_activated();
  EXPECT_EQ(fourth->state().access_note, "");
  EXPECT_EQ(stored().mark, fourth->mark());
}

TEST_F(Access, SwitchingSharingOnAsksForTheScreenGrant) {
  auto b = link();
  b->load_access();
  fake_.answer("POST /companion/screen", Canned{204, ""});
  status({{"available", true}, {"on", true}});
  b->spawn(b->set_screen(true));
  ASSERT_TRUE(ex_.run_until([&] { return requests_.in_flight() == 0 && ex_.ready() == 0 && b->state().screen.on == true; }));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/screen").at(0).body), json({{"on", true}}));
  EXPECT_EQ(stored().sent, (std::map<std::string, std::string>{{"screen", b->trail().launch}}));
}

}  // namespace
}  // namespace tolvo::companion
