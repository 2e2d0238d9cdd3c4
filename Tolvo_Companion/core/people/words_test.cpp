#include "Tolvo_Companion/core/people/words.hpp"

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/wire/wire.hpp"
#include "lib/base/time.hpp"

namespace tolvo::companion {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

Time at(std::string_view s) { return *timefmt::parse_rfc3339(s); }
const Time kNow = at("2025-04-05T12:00:00Z");
const Calendar kUTC{"UTC"};

CompanionPhone phone(std::string id, std::optional<std::string> role, std::optional<std::string> name = std::nullopt,
                     std::optional<std::string> since = std::nullopt) {
  return {std::move(id), std::move(name), std::move(role), std::nullopt, std::move(since)};
}
CompanionPhone guest(std::string id, std::optional<Time> ends) {
  auto p = phone(std::move(id), "guest");
  p.guest = GuestScope{{}, {}, "watch", ends};
  return p;
}

TEST(GuestWords, Ends) {
  struct Case {
    std::chrono::seconds left;
    const char* want;
  } cases[] = {
      {0s, "ended"},
      {-5s, "ended"},
      {1s, "ends in 1 minute"},
      {61s, "ends in 2 minutes"},
      {3599s, "ends in 1 hour"},  // never 60 minutes
      {3600s, "ends in 1 hour"},
      {3601s, "ends in 2 hours"},
      {23h + 1s, "ends in 1 day"},  // never 24 hours
      {35h + 59min, "ends in 1 day"},
      {36h, "ends in 2 days"},
      {72h + 2h, "ends in 3 days"},
  };
  for (const auto& c : cases) EXPECT_EQ(GuestWords::ends(kNow + c.left, kNow), c.want) << c.left.count();
}

TEST(GuestExtend, EndsLabelsAndBody) {
  EXPECT_EQ(GuestExtend::ends(kNow + 48h, 7, kNow), kNow + 9 * 24h);
  EXPECT_EQ(GuestExtend::ends(kNow - 72h, 1, kNow), kNow + 24h);
  EXPECT_EQ(GuestExtend::ends(kNow, 1, kNow), kNow + 24h);
  EXPECT_EQ(GuestExtend::ends(std::nullopt, 30, kNow), kNow + 2592000s);
  EXPECT_EQ(GuestExtend::label(1), "1 more day");
  EXPECT_EQ(GuestExtend::label(7), "7 more days");
  EXPECT_EQ(GuestExtend::label(30), "30 more days");
  EXPECT_EQ(GuestExtend::body("d1", at("2025-04-05T14:00:00.9+02:00")),
            json({{"id", "d1"}, {"ends", "2025-04-05T12:00:00Z"}}));
}

TEST(PhoneWords, RoleUnchanged) {
  struct Case {
    std::optional<int> status;
    std::optional<std::string> data;
    std::string want;
  } cases[] = {
      {409, R"({"error":"last_owner","message":"x"})",
       "That's this Mac's only owner. Make another of your devices an owner first."},
      {409, R"({"error":"screen_shared"})", "Stop sharing this Mac's screen first, then change the role here."},
      {404, "404 page not found", "The Tolvo on this Mac is older and can't add an owner. Update Tolvo Companion."},
      {404, std::nullopt, "The Tolvo on this Mac is older and can't add an owner. Update Tolvo Companion."},
      {404, R"({"error":"not_found"})", "The role did not change. That device is no longer on this Mac."},
      {503, R"({"error":"busy","message":"This Mac is changing its phones. Try again in a moment."})",
       "The role did not change. Try again in a moment."},
      {409, R"({"error":"browser","message":"A browser stays a member."})",
       "The role did not change. A browser stays a member."},
      {500, R"({"error":5})", "The role did not change."},
      {400, R"({"message":""})", "The role did not change."},
      {std::nullopt, std::nullopt, "The role did not change."},
      {std::nullopt, R"({"message":"odd"})", "The role did not change. odd"},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> data;
    if (c.data) data = *c.data;
    EXPECT_EQ(PhoneWords::role_unchanged(c.status, data), c.want) << c.status.value_or(0) << " " << c.data.value_or("-");
  }
}

TEST(PhoneWords, RolesAndActions) {
  auto owner = phone("o", "owner", "Ana"), other = phone("o2", "owner");
  auto member = phone("m", std::nullopt), named = phone("n", "member", "Kim's iPhone");
  auto browser = phone("b", "member", "Browser \u2013 Firefox"), hyphen = phone("h", "member", "Browser - Firefox");
  EXPECT_EQ(PhoneWords::role(owner, kNow), "Owner");
  EXPECT_EQ(PhoneWords::role(member, kNow), "Member");
  EXPECT_EQ(PhoneWords::role(guest("g", kNow + 74h), kNow), "Guest, ends in 3 days");
  EXPECT_EQ(PhoneWords::role(guest("g", kNow - 1h), kNow), "Guest, ended");
  EXPECT_EQ(PhoneWords::role(phone("g", "guest"), kNow), "Guest");
  for (const auto& [p, want] : std::vector<std::pair<CompanionPhone, bool>>{
           {named, true}, {member, true}, {browser, false}, {hyphen, true}, {guest("g", kNow), false}, {owner, false}})
    EXPECT_EQ(PhoneWords::can_make_owner(p), want) << p.id;
  EXPECT_FALSE(PhoneWords::last_owner(owner, {owner, other}));
  EXPECT_TRUE(PhoneWords::last_owner(owner, {owner, member, named, browser}));
  EXPECT_TRUE(PhoneWords::last_owner(owner, {}));
  EXPECT_FALSE(PhoneWords::last_owner(member, {member}));
  EXPECT_EQ(PhoneWords::promote_title(phone("e", "member", "")), "Make \u201ciPhone\u201d an owner?");
  EXPECT_EQ(PhoneWords::remove_message(owner, {owner}),
            "Its approval ends now, and this Mac has no owner until you show the owner setup code here.");
  EXPECT_EQ(PhoneWords::remove_message(owner, {owner, other}), "Its approval ends now. This Mac's other owners stay owners.");
  EXPECT_EQ(PhoneWords::not_removed(503), "That iPhone is still approved. Try again in a moment.");
  EXPECT_EQ(PhoneWords::not_removed(500), "That iPhone is still approved.");
  EXPECT_EQ(PhoneWords::not_removed(std::nullopt), "That iPhone is still approved.");
}

TEST(PhoneWords, DevicesFillMissingGuestScopes) {
  auto bare = phone("g", "guest");
  EXPECT_TRUE(PhoneWords::needs_devices({phone("o", "owner"), bare}));
  EXPECT_TRUE(PhoneWords::needs_devices({guest("g", std::nullopt)}));
  EXPECT_FALSE(PhoneWords::needs_devices({phone("o", "owner"), phone("m", "member"), guest("g", kNow)}));
  auto monday = guest("g", at("2025-04-07T00:00:00Z")), tuesday = guest("g", at("2025-04-08T00:00:00Z"));
  auto merged = PhoneWords::merge({bare, guest("h", kNow)}, {monday, tuesday, guest("h", kNow + 1h), phone("x", "member")});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].guest, monday.guest);
  EXPECT_EQ(merged[1].guest->ends, kNow);
  auto d = PhoneWords::devices(R"({"devices":[{"id":"a"},{"name":"no id"},3]})");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->size(), 1u);
  EXPECT_EQ(PhoneWords::devices("404 page not found"), std::nullopt);
}

TEST(PhoneInvite, JoinedIsTheFirstPhoneNotThereBefore) {
  std::vector phones{phone("a", "owner"), phone("b", "member"), phone("c", "guest")};
  EXPECT_EQ(PhoneInvite::joined({}, {}), std::nullopt);
  EXPECT_EQ(PhoneInvite::joined(phones, {"a", "b", "c"}), std::nullopt);
  EXPECT_EQ(PhoneInvite::joined(phones, {"a"})->id, "b");
  EXPECT_EQ(PhoneInvite::joined(phones, {})->id, "a");
}

TEST(JoinWords, Texts) {
  JoinRequest member{"a", " \n", "android", "member", std::nullopt, "0042", "0123456789abcdef", ""};
  EXPECT_EQ(JoinWords::who(member), "Someone");
  EXPECT_EQ(JoinWords::platform(member), "");
  EXPECT_EQ(JoinWords::title(member, "Desk"), "Someone wants to join Desk as a Member. Code 0042.");
  EXPECT_EQ(JoinWords::check(member), "Approve only if Someone reads you this code.");
  EXPECT_EQ(JoinWords::sees(member, {}, kNow, kUTC, "en_US"), std::vector<std::string>{std::string(InviteWords::member)});
  JoinRequest g{"b", "Kim", "web", "guest", GuestScope{{"p1", "p2", "p3"}, {}, "watch", std::nullopt}, "", "", ""};
  EXPECT_EQ(JoinWords::title(g, "Desk"), "Kim wants to join Desk as a Guest. Code .");
  EXPECT_EQ(JoinWords::platform(g), "In a browser");
  ScopeNames names{{{"p1", "Alpha"}, {"p2", "Beta"}}, {{"s1", "Fix"}}};
  EXPECT_EQ(JoinWords::sees(g, names, kNow, kUTC, "en_US"),
            (std::vector<std::string>{"Sees only Alpha, Beta and 1 more project.", std::string(InviteWords::watches),
                                      "Never answers permission prompts."}));
  EXPECT_EQ(JoinWords::seen(GuestScope{{}, {"x", "y", "z"}, "", {}}, {}), "Sees only 3 sessions.");
  EXPECT_EQ(JoinWords::seen(GuestScope{{"p1"}, {"s9"}, "", {}}, names), "Sees only Alpha and 1 more session.");
  EXPECT_EQ(JoinWords::seen(GuestScope{}, names), "Sees no project or session.");
  JoinRequest reply = g;
  reply.guest = GuestScope{{"p1"}, {}, "reply", kNow + 74h};
  auto lines = JoinWords::sees(reply, names, kNow, kUTC, "en_US");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], InviteWords::reply_warning);
  EXPECT_EQ(lines[4], "Ends in 3 days, Tue 2:00 PM.");
  reply.guest->ends = kNow - 1s;
  EXPECT_EQ(JoinWords::sees(reply, names, kNow, kUTC, "en_US").back(), "Its end date has passed.");
}

TEST(OwnerNotices, Look) {
  const double through = OwnerNotices::seconds(kNow);
  OwnerNotices empty;
  auto first = empty.look(std::vector{phone("a", "owner", "A", "2025-04-01T00:00:00Z"), phone("b", "owner")}, kNow);
  EXPECT_TRUE(first.notices.empty());
  EXPECT_EQ(first.next, (OwnerNotices{through, {}}));
  EXPECT_EQ(json::parse(first.next.encode()), json({{"seenThrough", 765547200.0}, {"seen", json::object()}}));

  OwnerNotices store{through, {}};
  auto after = [](std::chrono::seconds d) { return RFC3339::string(kNow + d); };
  auto due = store.look(std::vector{phone("late", "owner", "", after(1s)), phone("early", "owner", "E", after(-1s)),
                                    phone("same", "owner", " S ", after(0s)), phone("m", "member", "M", after(5s))},
                        kNow + 10s);
  ASSERT_EQ(due.notices.size(), 2u);
  EXPECT_EQ(due.notices[0], (OwnerNotice{"same", " S ", after(0s), kNow}));
  EXPECT_EQ(due.notices[1].name, "iPhone");
  EXPECT_EQ(due.notices[1].line(kNow + 10s, kUTC, "en_US"), "iPhone became an owner of this Mac at 12:00 PM.");

  // Dismissed, a promotion stays quiet; a new promotion of the same device is told again.
  auto dismissed = store.dismiss(due.notices);
  EXPECT_EQ(dismissed.seen.at("late"), after(1s));
  auto again = dismissed.look(std::vector{phone("late", "owner", "", after(1s)), phone("same", "owner", "S", after(0s))},
                              kNow + 20s);
  EXPECT_TRUE(again.notices.empty());
  EXPECT_EQ(again.next, dismissed);
  auto demoted = dismissed.look(std::vector{phone("late", "member"), phone("same", "owner", "S", after(0s))}, kNow);
  EXPECT_EQ(demoted.next.seen, (std::map<std::string, std::string>{{"same", after(0s)}}));
  auto repromoted = demoted.next.look(std::vector{phone("late", "owner", "", after(30s))}, kNow + 40s);
  ASSERT_EQ(repromoted.notices.size(), 1u);
  EXPECT_EQ(repromoted.notices[0].since, after(30s));

  // Ties keep the list's order behind earlier moments.
  auto ties = store.look(std::vector{phone("ten", "owner", "", after(3600s)), phone("nine1", "owner", "", after(60s)),
                                     phone("nine2", "owner", "", after(60s))},
                         kNow + 2h);
  ASSERT_EQ(ties.notices.size(), 3u);
  EXPECT_EQ(ties.notices[0].id, "nine1");
  EXPECT_EQ(ties.notices[1].id, "nine2");
  EXPECT_EQ(ties.notices[2].id, "ten");

  // A status without phones changes nothing, so dismissed notices stay dismissed.
  auto none = dismissed.look(std::nullopt, kNow + 30s);
  EXPECT_TRUE(none.notices.empty());
  EXPECT_EQ(none.next, dismissed);
  EXPECT_FALSE(dismissed.seen.empty());
}

TEST(OwnerNotices, NoteMarksPromotionsMadeHereOnceTheyShow) {
  OwnerNotices store{OwnerNotices::seconds(kNow), {}};
  std::set<std::string> here{"p", "q"};
  std::string since = RFC3339::string(kNow + 5s);
  // q's phone has no ownerSince yet: it stays for a later poll; p is marked and never told.
  std::vector phones{phone("p", "owner", "P", since), phone("q", "owner", "Q"), phone("r", "owner", "R", since)};
  auto noted = store.note(here, phones, kNow + 10s);
  EXPECT_EQ(here, std::set<std::string>{"q"});
  EXPECT_EQ(noted.next.seen, (std::map<std::string, std::string>{{"p", since}}));
  ASSERT_EQ(noted.notices.size(), 1u);
  EXPECT_EQ(noted.notices[0].id, "r");
  // A status without phones marks nothing and prunes nothing.
  auto none = noted.next.note(here, std::nullopt, kNow + 20s);
  EXPECT_EQ(none.next, noted.next);
  EXPECT_EQ(here, std::set<std::string>{"q"});
}

TEST(OwnerNotices, MadeHere) {
  OwnerNotices store{OwnerNotices::seconds(kNow), {}};
  std::string since = RFC3339::string(kNow + 5s);
  std::vector phones{phone("m", "member", "M", since), phone("o", "owner"), phone("p", "owner", "P", since)};
  EXPECT_EQ(store.made_here("m", phones), store);
  EXPECT_EQ(store.made_here("o", phones), store);
  EXPECT_EQ(store.made_here("gone", phones), store);
  auto marked = store.made_here("p", phones);
  EXPECT_EQ(marked.seen.at("p"), since);
  EXPECT_TRUE(marked.look(phones, kNow + 10s).notices.empty());
}

}  // namespace
}  // namespace tolvo::companion
