// This Mac's switches on the link, on a manual executor against the stand-in system layers:
// the lid rules and lid.json, and the login item.
#include "Tolvo_Companion/core/machine/lid_login.hpp"

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/link/testing/link_fixture.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::FakeHost;
using tolvo::testing::write_file;

class Switches : public testing::LinkFixture {
 protected:
  LidLogin lid_{bridge_};
};

TEST_F(Switches, LidRulesFollowTheSwitchAndTheBattery) {
  struct Case {
    bool on;
    bool low;
    bool can;
    bool held;
    std::string note;
  } cases[] = {
      {false, false, true, false, "Closing the lid puts this Mac to sleep."},
      {true, true, true, false, "Battery is low, so closing the lid can sleep this Mac again."},
      {true, false, true, true,
       "This Mac keeps running with the lid closed, as long as Tolvo Companion is open. Leave it out of a bag."},
      {true, false, false, false, "macOS did not allow the lid to stay awake."},
      {true, true, true, false, "Battery is low, so closing the lid can sleep this Mac again."},
  };
  for (const auto& c : cases) {
    host_.lid.low = c.low;
    host_.lid.can_engage = c.can;
    lid_.set_lid(c.on);
    EXPECT_EQ(lid_.lid_held(), c.held) << c.note;
    EXPECT_EQ(lid_.state().lid_note, c.note);
  }
  // The switch is kept in lid.json; start reads it, and an off switch releases once.
  EXPECT_TRUE(lid_read((dir_.path() / "support" / "lid.json").string()));
  host_.lid.low = false;
  host_.lid.can_engage = true;
  lid_.release_lid_hold();
  FakeHost other(ex_, (dir_.path() / "support").string(), (dir_.path() / "app").string());
  fake_.answer("GET /healthz", Canned{.status = 200});
  Bridge again(requests_, other.host());
  LidLogin again_lid(again);
  again.start();
  EXPECT_TRUE(again_lid.state().lid_on);
  EXPECT_TRUE(again_lid.lid_held());
  again_lid.release_lid_hold();
  EXPECT_FALSE(other.lid.held);
  for (auto [text, on] : std::vector<std::pair<std::string, bool>>{
           {R"({"on":true})", true}, {R"({"on":"yes"})", false}, {"{}", false}, {"nope", false}}) {
    write_file(dir_.path() / "lid.json", text);
    EXPECT_EQ(lid_read((dir_.path() / "lid.json").string()), on) << text;
  }
}

TEST_F(Switches, TheLoginSwitchSettlesAndReportsTheRealState) {
  host_.login.can = false;
  lid_.set_login(true);
  EXPECT_FALSE(lid_.state().login_on);
  EXPECT_EQ(lid_.state().login_note, "Move Tolvo Companion into Applications, then turn this on.");
  EXPECT_EQ(host_.defaults.get("com.plennivox.tolvo.companion", "loginSettled"), json(true));
  host_.login.can = true;
  lid_.set_login(true);
  EXPECT_TRUE(lid_.state().login_on);
  EXPECT_EQ(lid_.state().login_note, "");
}

}  // namespace
}  // namespace tolvo::companion
