#include "cmd/tolvo/user.hpp"

#include <gtest/gtest.h>

using namespace tolvo;
using namespace tolvo::cli;
using namespace std::chrono_literals;

TEST(UserAdd, ParsesWordsAsTheCommandReadsThem) {
  const pair::Clock::time_point now = pair::Clock::now();
  struct Case {
    std::vector<std::string> words;
    std::string reply_setting;
    std::string err;  // empty: parses
    std::string name = {}, role = {}, kind = {};
    std::vector<std::string> projects = {}, sessions = {};
    std::string mode = {};
    int days = 0;  // of a guest
  } cases[] = {
      {{}, "", "usage: tolvo user add <name>"},
      {{"   "}, "", "usage: tolvo user add <name>"},
      {{"Ann", "Lee"}, "", "one name, in quotes if it has spaces"},
      {{"Ann Lee"}, "", "", "Ann Lee", "member", "link"},
      {{" Ann ", "--qr"}, "", "", " Ann ", "member", "qr"},
      {{"-"}, "", "unknown flag -"},
      {{"Ann", "--"}, "", "unknown flag --"},
      {{"Ann", "--project", "p"}, "", "--project, --session, --reply and --days are for a --guest"},
      {{"Ann", "--days=3"}, "", "--project, --session, --reply and --days are for a --guest"},
      {{"Ann", "--reply"}, "1", "--project, --session, --reply and --days are for a --guest"},
      {{"Ann", "--guest"}, "", "a guest needs a --project or a --session"},
      {{"Ann", "--guest", "--project"}, "", "--project needs a value"},
      {{"Ann", "--guest", "--session"}, "", "--session needs a value"},
      {{"Ann", "--guest", "--project", "p", "--days"}, "", "--days needs a value"},
      {{"--guest", "--project", "p", "Ann"}, "", "", "Ann", "guest", "link", {"p"}, {}, "watch", 7},
      {{"Ann", "--guest", "--project=a", "--project", "b", "--session=s", "--qr"}, "", "", "Ann", "guest", "qr",
       {"a", "b"}, {"s"}, "watch", 7},
      // A value is the next word whatever it looks like.
      {{"Ann", "--guest", "--project", "--qr"}, "", "", "Ann", "guest", "link", {"--qr"}, {}, "watch", 7},
      {{"Ann", "--guest", "--project="}, "", "", "Ann", "guest", "link", {""}, {}, "watch", 7},
      {{"Ann", "--guest", "--session", "s", "--days", "1"}, "", "", "Ann", "guest", "link", {}, {"s"}, "watch", 1},
      {{"Ann", "--guest", "--session", "s", "--days=9", "--days=365"}, "", "", "Ann", "guest", "link", {}, {"s"},
       "watch", 365},
      {{"Ann", "--guest", "--session", "s", "--days=0"}, "", "--days is 1 to 365"},
      {{"Ann", "--guest", "--session", "s", "--days", "366"}, "", "--days is 1 to 365"},
      {{"Ann", "--guest", "--session", "s", "--days=two"}, "", "--days is 1 to 365"},
      {{"Ann", "--guest", "--session", "s", "--days="}, "", "--days is 1 to 365"},
      {{"Ann", "--guest", "--session", "s", "--days=+3"}, "", "", "Ann", "guest", "link", {}, {"s"}, "watch", 3},
      {{"Ann", "--guest", "--session", "s", "--days=-3"}, "", "--days is 1 to 365"},
      {{"Ann", "--guest", "--session", "s", "--days=99999999999"}, "", "--days is 1 to 365"},
      {{"Ann", "--guest", "--session", "s", "--reply"}, "", "Guests who can reply aren't available yet."},
      {{"Ann", "--guest", "--session", "s", "--reply"}, "true", "Guests who can reply aren't available yet."},
      {{"Ann", "--guest", "--session", "s", "--reply"}, "1", "", "Ann", "guest", "link", {}, {"s"}, "reply", 7},
      {{"Ann", "--projects=p"}, "", "unknown flag --projects=p"},
  };
  for (auto& c : cases) {
    std::string label;
    for (auto& w : c.words) label += "[" + w + "]";
    auto got = parse_user_add(c.words, now, c.reply_setting);
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().message(), c.err) << label;
      continue;
    }
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    EXPECT_EQ(got->name, c.name) << label;
    EXPECT_EQ(got->role, c.role) << label;
    EXPECT_EQ(got->kind, c.kind) << label;
    ASSERT_EQ(got->guest.has_value(), c.role == "guest") << label;
    if (!got->guest) continue;
    EXPECT_EQ(got->guest->projects, c.projects) << label;
    EXPECT_EQ(got->guest->sessions, c.sessions) << label;
    EXPECT_EQ(got->guest->mode, c.mode) << label;
    EXPECT_EQ(got->guest->ends, now + 24h * c.days) << label;
  }
}

// The origin of invite links: the run-time setting over the built-in one, whichever the build
// made it, reduced to what the relay link dials.
TEST(InviteOrigin, SettingOverBuiltIn) {
  struct Case {
    std::string setting, built_in, origin;  // origin empty: refused
  } cases[] = {
      {"", std::string(relay::default_origin()), std::string(relay::default_origin())},
      {"", "https://relay.example.org", "https://relay.example.org"},
      {"https://relay.example", "https://relay.example.org", "https://relay.example"},
      {"https://relay.example:8443/path?q#f", "https://relay.example.org", "https://relay.example:8443"},
      {"http://localhost:9000", "https://relay.example.org", "http://localhost:9000"},
      {"http://relay.example", "https://relay.example.org", ""},
      {"relay.example", "https://relay.example.org", ""},
  };
  for (const auto& c : cases) {
    auto got = invite_origin(c.setting, c.built_in);
    if (c.origin.empty()) {
      ASSERT_FALSE(got) << c.setting;
      EXPECT_NE(got.error().message().find("TOLVO_RELAY_ORIGIN"), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.setting << ": " << got.error().message();
      EXPECT_EQ(*got, c.origin) << c.setting;
    }
  }
}
