// Screen sharing's grants: the verdict rules, the trail of one run, permissions.json, the
// identity check and the words (the access model judging them has tests of its own).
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

}  // namespace
}  // namespace tolvo::companion
