// The desk's column, rows and phone actions, against the stand-in bridge for exact answers.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/desk/desk.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "lib/base/time.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::desk {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;
using testing::FakeHost;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

CompanionPhone phone(std::string id, std::optional<std::string> role, std::optional<std::string> name = "Pixel") {
  CompanionPhone p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.role = std::move(role);
  return p;
}
JoinRequest join(std::string name) {
  JoinRequest r;
  r.name = std::move(name);
  return r;
}
JoinedNotice joined(std::string name, std::string platform = "", std::string role = "") {
  JoinedNotice n;
  n.name = std::move(name);
  n.platform = std::move(platform);
  n.role = std::move(role);
  return n;
}

TEST(Column, EveryElementOnceInOrderAndOptionalOnesOnlyWithTheirData) {
  Published s;
  auto bare = column({s, "", ""});
  // Without notes, notices or requests: 31 less rename note, phone note, joined, notices,
  // Dismiss and join requests.
  EXPECT_EQ(bare.size(), size_t(kElements - 6));
  for (size_t i = 1; i < bare.size(); ++i) EXPECT_LT(int(bare[i - 1]), int(bare[i]));
  EXPECT_EQ(bare.front(), Element::name_row);
  EXPECT_EQ(bare.back(), Element::version);

  s.joined = {joined("A")};
  OwnerNotice o;
  o.id = "1";
  s.owner_notices = {o};
  s.joins = {join("j")};
  auto full = column({s, "That name was not saved.", "That iPhone is still approved."});
  ASSERT_EQ(full.size(), size_t(kElements));
  for (int i = 0; i < kElements; ++i) EXPECT_EQ(int(full[i]), i + 1);
}

TEST(Column, RegisteredCardsTakeTheirPlaces) {
  EXPECT_EQ(place_of("Accounts"), Element::accounts);
  EXPECT_EQ(place_of("Auto-resume"), Element::auto_resume);
  EXPECT_EQ(place_of("People"), Element::invite);
  EXPECT_EQ(place_of("Unheard of"), std::nullopt);
}

TEST(Words, JoinLinesAndNotes) {
  EXPECT_EQ(DeskWords::join_line({join("  ")}), "Someone is waiting to join.");
  EXPECT_EQ(DeskWords::join_line({join(" Ann\n")}), "Ann is waiting to join.");
  EXPECT_EQ(DeskWords::join_line({join(""), join("")}), "2 people are waiting to join.");
  EXPECT_EQ(DeskWords::login_note(""), "The Mac is ready before you open this window.");
  EXPECT_EQ(DeskWords::login_note("Move it."), "Move it.");
  EXPECT_EQ(DeskWords::notice(joined("Ann", "web", "guest"), Time{}, Calendar{}, "en_US"),
            "Ann joined by a QR code, as a Guest, from a browser. Not expected? Remove it above.");
}

TEST(PhoneRows, ControlsFollowRoleNameAndBusy) {
  struct Case {
    CompanionPhone p;
    std::vector<CompanionPhone> others;
    bool busy;
    std::string name, role;
    bool extend, owner, member, enabled, member_enabled;
  } cases[] = {
      {phone("a", std::nullopt, std::nullopt), {}, false, "iPhone", "Member", false, true, false, true, true},
      {phone("a", "member", ""), {}, false, "iPhone", "Member", false, true, false, true, true},
      {phone("a", "member", "Browser \u2013 Firefox"), {}, false, "Browser \u2013 Firefox", "Member", false, false,
       false, true, true},
      {phone("a", "guest"), {}, false, "Pixel", "Guest", true, false, false, true, true},
      {phone("a", "owner"), {}, false, "Pixel", "Owner", false, false, true, true, false},
      {phone("a", "owner"), {phone("b", "owner")}, false, "Pixel", "Owner", false, false, true, true, true},
      {phone("a", "owner"), {phone("b", "owner")}, true, "Pixel", "Owner", false, false, true, false, false},
  };
  for (const auto& c : cases) {
    auto all = c.others;
    all.push_back(c.p);
    auto r = PhoneRow::of(c.p, all, c.busy);
    SCOPED_TRACE(c.name + " " + c.role);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.role, c.role);
    EXPECT_EQ(r.extend, c.extend);
    EXPECT_EQ(r.make_owner, c.owner);
    EXPECT_EQ(r.make_member, c.member);
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.member_enabled, c.member_enabled);
    EXPECT_EQ(r.member_dim, c.member && c.others.empty());
  }
}

TEST(PhoneRows, AlertTexts) {
  auto only = phone("a", "owner");
  EXPECT_EQ(PhoneWords::remove_message(only, {only}),
            "Its approval ends now, and this Mac has no owner until you show the owner setup code here.");
  EXPECT_EQ(PhoneWords::remove_message(only, {only, phone("b", "owner")}),
            "Its approval ends now. This Mac's other owners stay owners.");
  EXPECT_EQ(PhoneWords::remove_title(phone("g", "guest")), "Remove this guest?");
  EXPECT_EQ(PhoneWords::promote_title(phone("a", "member", "")), "Make \u201ciPhone\u201d an owner?");
  EXPECT_EQ(PhoneWords::demote_title(only), "Make \u201cPixel\u201d a member?");
}

class Actions : public ::testing::Test {
 protected:
  Actions() {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", (dir_.path() / "data").string());
    write_file(dir_.path() / "data" / "local.key", "key-1\n");
  }
  void run(Task<void> t) {
    bridge_.spawn(std::move(t));
    ASSERT_TRUE(ex_.run_until([&] { return !actions_.busy() && requests_.in_flight() == 0 && ex_.ready() == 0; }));
  }
  TempDir dir_;
  ScopedEnv env_;
  FakeBridge fake_;
  ManualExecutor ex_;
  Requests requests_{ex_};
  FakeHost host_{ex_, (dir_.path() / "support").string(), (dir_.path() / "app").string()};
  Bridge bridge_{requests_, host_.host()};
  PhoneActions actions_{bridge_};
};

TEST_F(Actions, RemoveSendsTheIdAndNamesARefusal) {
  fake_.answer("POST /companion/phone", {Canned{503, R"({"error":"busy"})"}, Canned{500, "{}"}, Canned{204, ""}});
  run(actions_.remove("p1"));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/phone").at(0).body), json({{"id", "p1"}}));
  EXPECT_EQ(actions_.note(), "That iPhone is still approved. Try again in a moment.");
  run(actions_.remove("p1"));
  EXPECT_EQ(actions_.note(), "That iPhone is still approved.");
  size_t reads = fake_.requests("GET /companion/status").size();
  run(actions_.remove("p1"));
  EXPECT_EQ(actions_.note(), "");
  EXPECT_GT(fake_.requests("GET /companion/status").size(), reads);
  run(actions_.remove(""));  // nothing held: nothing sent
  EXPECT_EQ(fake_.requests("POST /companion/phone").size(), 3u);
}

TEST_F(Actions, RoleChangeNotesTheRefusal) {
  fake_.answer("POST /companion/phone/role", Canned{409, R"({"error":"last_owner","message":"x"})"});
  run(actions_.set_role("p1", false));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/phone/role").at(0).body),
            json({{"id", "p1"}, {"role", "member"}}));
  EXPECT_EQ(actions_.note(), "That's this Mac's only owner. Make another of your devices an owner first.");
}

TEST_F(Actions, ExtendMovesTheEndOnFromTheLaterOfEndAndNow) {
  fake_.answer("POST /local/devices/extend", {Canned{204, ""}, Canned{400, R"({"message":"No such guest."})"}});
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 12 / 19} + 8h + 30min + 15s;
  auto p = phone("g", "guest");
  p.guest = GuestScope();
  p.guest->ends = now + 48h;
  run(actions_.extend(p, 7, now));
  EXPECT_EQ(json::parse(fake_.requests("POST /local/devices/extend").at(0).body),
            json({{"id", "g"}, {"ends", "2026-12-28T08:30:15Z"}}));
  p.guest->ends = now - 48h;  // ended: from now
  run(actions_.extend(p, 1, now));
  EXPECT_EQ(json::parse(fake_.requests("POST /local/devices/extend").at(1).body)["ends"], "2026-12-20T08:30:15Z");
  EXPECT_EQ(actions_.note(), "No such guest.");
}

}  // namespace
}  // namespace tolvo::companion::desk
