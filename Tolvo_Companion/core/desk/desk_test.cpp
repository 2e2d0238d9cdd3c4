// The desk's column and rows.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/desk/desk.hpp"
#include "lib/base/time.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::desk {
namespace {

using namespace std::chrono_literals;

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
  PeopleState s;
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

}  // namespace
}  // namespace tolvo::companion::desk
