#include "Tolvo_Companion/core/people/invites.hpp"

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/wire/wire.hpp"
#include "lib/base/time.hpp"

namespace tolvo::companion {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

Time at(std::string_view s) { return *timefmt::parse_rfc3339(s); }
const Calendar kUTC{"UTC"};

InviteDraft guest(std::set<std::string> projects, std::set<std::string> sessions, GuestEnd end = GuestEnd::days(7)) {
  InviteDraft d;
  d.role = InviteRole::guest;
  d.projects = std::move(projects);
  d.sessions = std::move(sessions);
  d.end = end;
  return d;
}

TEST(InviteDraft, BodyOfAMemberHasNameRoleAndKindOnly) {
  InviteDraft d;
  d.name = "  Ada Lovelace \n";
  d.projects = {"p1"};
  d.mode = GuestMode::reply;
  auto now = at("2025-03-29T12:00:00Z");
  EXPECT_EQ(d.body(InviteKind::qr, now, kUTC, true), json({{"name", "Ada Lovelace"}, {"role", "member"}, {"kind", "qr"}}));
  EXPECT_EQ(d.body(InviteKind::link, now, kUTC, false)["kind"], "link");
}

TEST(InviteDraft, NamesAreCutToFortyCharactersAsReadersSeeThem) {
  std::string emoji;
  for (int i = 0; i < 40; ++i) emoji += "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB";  // woman technologist
  struct Case {
    std::string name, sent;
  } cases[] = {
      {std::string(45, 'a'), std::string(40, 'a')},
      {emoji, emoji},
      {emoji + "b", emoji},
      {" \t\n", ""},
  };
  auto now = at("2025-03-29T12:00:00Z");
  for (const auto& c : cases) {
    InviteDraft d;
    d.name = c.name;
    EXPECT_EQ(d.body(InviteKind::qr, now, kUTC, false)["name"], c.sent) << c.name;
  }
}

TEST(InviteDraft, GuestBodySortsIdsAndSendsWatchWithRepliesOff) {
  auto d = guest({}, {"s2", "s10"});
  d.mode = GuestMode::reply;
  auto now = at("2025-03-29T12:00:00Z");
  auto b = d.body(InviteKind::link, now, kUTC, false);
  EXPECT_EQ(b["guest"], json({{"projects", json::array()},
                              {"sessions", {"s10", "s2"}},
                              {"mode", "watch"},
                              {"ends", "2025-04-05T12:00:00Z"}}));
  EXPECT_EQ(b["role"], "guest");
  EXPECT_EQ(d.body(InviteKind::link, now, kUTC, true)["guest"]["mode"], "reply");
}

TEST(GuestEnd, EndsInEveryZone) {
  struct Case {
    GuestEnd end;
    const char* now;
    const char* zone;
    const char* want;
  } cases[] = {
      // Plain seconds: across the spring change in Berlin the local clock moves by the hour.
      {GuestEnd::days(7), "2025-03-29T12:00:00Z", "Europe/Berlin", "2025-04-05T12:00:00Z"},
      {GuestEnd::days(7), "2025-03-29T12:00:00Z", "America/Los_Angeles", "2025-04-05T12:00:00Z"},
      {GuestEnd::days(1), "2025-03-29T12:00:00Z", "UTC", "2025-03-30T12:00:00Z"},
      // A picked day lasts to the local midnight after it: two hours east of UTC, 22:00Z.
      {GuestEnd::date(at("2025-01-10T09:00:00Z")), "2025-01-01T00:00:00Z", "Africa/Johannesburg",
       "2025-01-10T22:00:00Z"},
      {GuestEnd::date(at("2025-01-10T09:00:00Z")), "2025-01-01T00:00:00Z", "America/New_York",
       "2025-01-11T05:00:00Z"},
      // The day of the spring change has 23 hours.
      {GuestEnd::date(at("2025-03-30T08:00:00Z")), "2025-03-01T00:00:00Z", "Europe/Berlin", "2025-03-30T22:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(RFC3339::string(c.end.date(at(c.now), Calendar{c.zone})), c.want) << c.zone << " " << c.want;
}

TEST(GuestEnd, LabelsAndEquality) {
  std::vector<std::string> labels;
  for (const auto& e : GuestEnd::choices()) labels.push_back(e.label());
  EXPECT_EQ(labels, (std::vector<std::string>{"1 day", "7 days", "30 days"}));
  EXPECT_EQ(GuestEnd::date(Time{}).label(), "A date");
  EXPECT_EQ(GuestEnd::days(7), GuestEnd::days(7));
  EXPECT_NE(GuestEnd::days(1), GuestEnd::date(Time{}));
}

TEST(InviteDraft, Problems) {
  auto now = at("2025-03-29T12:00:00Z");
  std::set<std::string> many, most;
  for (int i = 0; i < 65; ++i) many.insert("p" + std::to_string(i));
  most = many;
  most.erase(most.begin());
  struct Case {
    InviteDraft draft;
    std::optional<std::string> want;
  } cases[] = {
      {InviteDraft{}, std::nullopt},
      {guest({}, {}), "Pick at least one project or session."},
      {guest(many, {"s1", "s2", "s3"}), "Pick at most 64 projects and 64 sessions."},
      {guest(most, most, GuestEnd::date(now + 24h)), std::nullopt},
      {guest({"p"}, {}, GuestEnd::date(now - 24h)), "Pick an end date after today."},
      // Today lasts until the coming midnight.
      {guest({"p"}, {}, GuestEnd::date(now)), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.draft.problem(now, kUTC), c.want) << c.want.value_or("none");
}

TEST(PhoneInvite, PathsAndPictures) {
  EXPECT_EQ(PhoneInvite::png("x y"), "/local/invite.png?id=x%20y");
  EXPECT_EQ(PhoneInvite::cancel("0123456789abcdef"), "/local/invites/0123456789abcdef/cancel");
  EXPECT_TRUE(PhoneInvite::is_png(std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)));
  EXPECT_FALSE(PhoneInvite::is_png("404 page not found"));
  EXPECT_FALSE(PhoneInvite::is_png("\x89PN"));
}

TEST(MadeInvite, Decoding) {
  auto m = MadeInvite::read(R"({"id":"ab12","kind":5,"link":null,"expires":"soon"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (MadeInvite{"ab12", "", "", std::nullopt}));
  auto full = MadeInvite::read(R"({"id":"ab12","kind":"link","link":"https://x/join#v1.a","expires":"2025-04-05T14:00:00.5+02:00"})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->expires, at("2025-04-05T12:00:00.5Z"));
  for (const char* bad : {R"({"id":"","link":"https://x/join#v1.a"})", R"({"link":"x"})", "[]", "nope"}) {
    auto r = MadeInvite::read(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
  EXPECT_EQ(MadeInvite::read(R"({"id":""})").error().message(), "an invite with no id");
}

TEST(InviteLink, Shareable) {
  const std::string good = "https://tolvo.example/join#v1.abc.def.ghi";
  EXPECT_EQ(InviteLink::shareable(" " + good + "\n"), good);
  EXPECT_EQ(InviteLink::shareable("https://user@h.example:8443/join#v1.x"), "https://user@h.example:8443/join#v1.x");
  for (std::string bad : {"http://tolvo.example/join#v1.abc", "ftp://tolvo.example/join#v1.abc",
                          "https://tolvo.example/join", "https://tolvo.example/join#v2.abc", "https:///join#v1.abc",
                          "https:/join#v1.abc", "https://tol vo.example/join#v1.abc", ""})
    EXPECT_EQ(InviteLink::shareable(bad), std::nullopt) << bad;
}

TEST(GuestScope, ReadsEachKeyLeniently) {
  struct Case {
    const char* in;
    GuestScope want;
  } cases[] = {
      {R"({"mode":"reply"})", {{}, {}, "reply", std::nullopt}},
      {R"({"projects":["a",1],"sessions":["s"]})", {{}, {"s"}, "", std::nullopt}},
      {R"({"ends":"tomorrow","mode":3})", {}},
      {R"({"ends":"2025-04-05T14:00:00.123456789+02:00"})",
       {{}, {}, "", at("2025-04-05T12:00:00.123456789Z")}},
  };
  for (const auto& c : cases) EXPECT_EQ(GuestScope::read(json::parse(c.in)), c.want) << c.in;
  EXPECT_EQ(GuestScope::read(5), std::nullopt);
}

TEST(LiveInvite, ListIsReadStrictly) {
  auto one = LiveInvite::list(R"({"invites":[{"id":"a1","kind":"link","created":"x","waiting":true}]})");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (std::vector<LiveInvite>{{"a1", "", "", "link", std::nullopt, std::nullopt}}));
  auto guest = LiveInvite::list(R"({"invites":[{"id":"a1","role":"guest","guest":{"mode":"watch"}},{"id":"b","guest":4}]})");
  ASSERT_TRUE(guest.has_value());
  ASSERT_EQ(guest->size(), 2u);
  EXPECT_EQ((*guest)[0].guest, (GuestScope{{}, {}, "watch", std::nullopt}));
  EXPECT_EQ((*guest)[1].guest, std::nullopt);
  EXPECT_EQ(LiveInvite::list("{}"), std::vector<LiveInvite>{});
  EXPECT_EQ(LiveInvite::list(R"({"invites":null})"), std::vector<LiveInvite>{});
  for (const char* bad : {R"({"invites":[{"name":"no id"}]})", R"({"invites":[{"id":"a"},7]})", R"({"invites":{}})",
                          "[]", "404 page not found"})
    EXPECT_EQ(LiveInvite::list(bad), std::nullopt) << bad;
}

TEST(ScopeList, RowsTitlesAndNames) {
  std::string goal80(80, 'g');
  json answer = {
      {"projects", {{{"id", "p1"}, {"name", "A"}}, {{"id", "p1"}, {"name", "B"}}, {{"id", "p2"}, {"name", "  "}}}},
      {"sessions",
       {{{"id", "s1"}, {"name", ""}, {"goal", "\n\nfirst line\nsecond line"}, {"projectName", " Proj "},
         {"projectId", "p1"}},
        {{"id", "s2"}, {"goal", goal80 + "\nmore"}},
        {{"id", "s3"}, {"goal", "   \nlater text"}},
        {{"id", "s4"}},
        {{"id", "s5"}, {"name", " Named \n"}, {"goal", "ignored"}}}}};
  auto l = ScopeList::read(answer.dump());
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->projects, (std::vector<ScopeItem>{{"p1", "A", ""}, {"p1", "B", ""}, {"p2", "Unnamed project", ""}}));
  EXPECT_EQ(l->sessions, (std::vector<ScopeItem>{{"s1", "first line", "Proj"},
                                                 {"s2", std::string(60, 'g'), ""},
                                                 {"s3", "Untitled session", ""},
                                                 {"s4", "Untitled session", ""},
                                                 {"s5", "Named", ""}}));
  EXPECT_EQ(l->names().projects.at("p1"), "A");
  EXPECT_EQ(ScopeList::read("{}"), ScopeList{});
  for (const char* bad : {R"({"projects":[{"id":"p"},{"name":"no id"}]})", R"({"sessions":[3]})",
                          R"({"sessions":{}})", "[]"})
    EXPECT_EQ(ScopeList::read(bad), std::nullopt) << bad;
}

TEST(InviteWords, LiveSummaryAndName) {
  auto now = at("2025-04-05T09:00:00Z");
  LiveInvite g{"a", "  \n", "guest", "link", at("2025-04-05T15:30:00Z"), GuestScope{{}, {}, "reply", std::nullopt}};
  EXPECT_EQ(InviteWords::live(g, now, kUTC, "en_US"), "Guest, can reply. Link, works until 3:30 PM");
  EXPECT_EQ(InviteWords::name(g), "No name");
  LiveInvite m{"b", " Kim ", "member", "qr", std::nullopt, std::nullopt};
  EXPECT_EQ(InviteWords::live(m, now, kUTC, "en_US"), "Member. QR code");
  EXPECT_EQ(InviteWords::name(m), "Kim");
  LiveInvite bare{"c", "", "guest", "qr", std::nullopt, std::nullopt};
  EXPECT_EQ(InviteWords::live(bare, now, kUTC, "en_US"), "Guest. QR code");
  InviteDraft d;
  d.mode = GuestMode::reply;
  EXPECT_EQ(InviteWords::does(d), InviteWords::watches);
  EXPECT_EQ(InviteWords::does(d, true), InviteWords::can_reply);
}

}  // namespace
}  // namespace tolvo::companion
