#include "internal/pane/limit.hpp"

#include <date/tz.h>
#include <gtest/gtest.h>

using namespace tolvo;
using namespace std::chrono;
using date::operator""_y;

namespace {

const pane::Time kNow = date::sys_days(2025_y / 3 / 4) + 10h;

// A moment written as a wall clock in a zone.
pane::Time at(const char* zone, int y, unsigned m, unsigned d, int h, int min = 0) {
  auto local = date::local_days(date::year(y) / m / d) + hours(h) + minutes(min);
  return date::locate_zone(zone)->to_sys(local);
}

std::string show(const std::optional<pane::Time>& t) {
  return t ? date::format("%F %T UTC", date::floor<seconds>(*t)) : "none";
}

}  // namespace

TEST(PaneLimit, ReadsTheLineAndItsReset) {
  const auto* utc = date::locate_zone("UTC");
  const auto* berlin = date::locate_zone("Europe/Berlin");
  struct Case {
    std::string text;
    const date::time_zone* zone;
    std::optional<std::string> want_text;  // none: not found
    std::optional<pane::Time> until;
  } cases[] = {
      {"5-hour limit reached ∙ resets 3pm", utc, "5-hour limit reached ∙ resets 3pm", at("UTC", 2025, 3, 4, 15)},
      {"5-hour limit reached ∙ resets 3pm", berlin, "5-hour limit reached ∙ resets 3pm",
       at("Europe/Berlin", 2025, 3, 4, 15)},
      // 09:00 has passed today.
      {"You've hit your session limit · resets 9am", utc, "You've hit your session limit · resets 9am",
       at("UTC", 2025, 3, 5, 9)},
      {"Rate limit reached. Try again in 2h 5m.", utc, "Rate limit reached. Try again in 2h 5m.", kNow + 2h + 5min},
      {"Rate limit reached. Try again in 45 minutes", berlin, "Rate limit reached. Try again in 45 minutes",
       kNow + 45min},
      // A relative form without numbers gives way to the clock form.
      {"rate limit reached, try again in a while; resets 3pm", utc,
       "rate limit reached, try again in a while; resets 3pm", at("UTC", 2025, 3, 4, 15)},
      // The date of this year is more than a day past: next year's.
      {"Weekly limit reached · resets Mar 3 at 9am (Europe/Berlin)", utc,
       "Weekly limit reached · resets Mar 3 at 9am (Europe/Berlin)", at("Europe/Berlin", 2026, 3, 3, 9)},
      // Passed, but by less than a day.
      {"Weekly limit reached · resets Mar 4 at 9am (Europe/Berlin)", utc,
       "Weekly limit reached · resets Mar 4 at 9am (Europe/Berlin)", at("Europe/Berlin", 2025, 3, 4, 9)},
      {"Weekly limit reached · resets Mar 1 (UTC)", berlin, "Weekly limit reached · resets Mar 1 (UTC)",
       at("UTC", 2026, 3, 1, 0)},
      {"weekly limit · resets on March 5th, 7:30 p.m. (Mars/Olympus)", berlin,
       "weekly limit · resets on March 5th, 7:30 p.m. (Mars/Olympus)", at("Europe/Berlin", 2025, 3, 5, 19, 30)},
      {"Opus limit reached, resets Feb 30", utc, "Opus limit reached, resets Feb 30", std::nullopt},
      {"usage limit, resets Apr 31 at 9am", utc, "usage limit, resets Apr 31 at 9am", std::nullopt},
      {"usage limit, resets 25:00", utc, "usage limit, resets 25:00", std::nullopt},
      {"usage limit, resets 9:75", utc, "usage limit, resets 9:75", std::nullopt},
      {"Claude AI usage limit reached|1741104000", utc, "Usage limit reached",
       pane::Time(seconds(1741104000))},
      {"usage limit reached|99999999999", utc, "Usage limit reached", std::nullopt},
      {"RESOURCE_EXHAUSTED: quota", utc, "RESOURCE_EXHAUSTED: quota", std::nullopt},
      // The reset may stand on the line below.
      {"usage limit\nresets at 11:30 p.m.", utc, "usage limit", at("UTC", 2025, 3, 4, 23, 30)},
      {"usage limit reached, try again at 12am", utc, "usage limit reached, try again at 12am",
       at("UTC", 2025, 3, 5, 0)},
      // Box edges and colours are not part of the line.
      {"│ \x1b[31mUsage limit reached\x1b[0m · resets 3pm │\n╰────╯\n\n", utc, "Usage limit reached · resets 3pm",
       at("UTC", 2025, 3, 4, 15)},
      // The lowest limit line wins.
      {"usage limit · resets 3pm\nweekly limit · resets 4pm", utc, "weekly limit · resets 4pm",
       at("UTC", 2025, 3, 4, 16)},
      {"usage limit, try again in 99999999999999999999 hours", utc,
       "usage limit, try again in 99999999999999999999 hours", std::nullopt},
      {"all fine", utc, std::nullopt, std::nullopt},
      {"", utc, std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    auto got = pane::read_limit(c.text, kNow, c.zone);
    ASSERT_EQ(got.has_value(), c.want_text.has_value()) << c.text;
    if (!got) continue;
    EXPECT_EQ(got->text, *c.want_text) << c.text;
    EXPECT_EQ(show(got->until), show(c.until)) << c.text;
  }
}

TEST(PaneLimit, OnlyTheLast12LinesCount) {
  std::string eleven, twelve;
  for (int i = 0; i < 11; ++i) eleven += "\nline";
  twelve = eleven + "\nline";
  EXPECT_TRUE(pane::read_limit("usage limit" + eleven, kNow));
  EXPECT_FALSE(pane::read_limit("usage limit" + twelve, kNow));
  // Trailing line feeds are not lines.
  EXPECT_TRUE(pane::read_limit("usage limit" + eleven + "\n\n\n", kNow));
}

TEST(PaneLimit, TextIsCutTo160CodePoints) {
  std::string line = "usage limit ";
  while (line.size() < 300) line += "é";
  auto got = pane::read_limit(line, kNow);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, line.substr(0, 12 + 148 * 2));
}

TEST(PaneLimit, Clock) {
  struct Case {
    std::string h, m, ampm;
    std::optional<std::pair<int, int>> want;
  } cases[] = {
      {"12", "", "am", std::pair{0, 0}}, {"12", "", "PM", std::pair{12, 0}}, {"1", "30", "p.m.", std::pair{13, 30}},
      {"0", "", "pm", std::pair{12, 0}}, {"", "", "", std::pair{0, 0}},        {"23", "59", "", std::pair{23, 59}},
      {"24", "", "", std::nullopt},      {"11", "60", "", std::nullopt},     {"13", "", "pm", std::pair{13, 0}},
  };
  for (auto& c : cases) EXPECT_EQ(pane::clock(c.h, c.m, c.ampm), c.want) << c.h << ":" << c.m << c.ampm;
}
