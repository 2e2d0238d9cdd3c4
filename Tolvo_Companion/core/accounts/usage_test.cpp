#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/auto_resume.hpp"
#include "Tolvo_Companion/core/accounts/rows.hpp"
#include "Tolvo_Companion/core/accounts/usage_words.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
namespace W = UsageWords;

Time at(std::string_view text) { return timefmt::parse_rfc3339(text).value(); }
const Calendar kNY{"America/New_York"};
const Time kNow = at("2026-12-14T20:00:00Z");  // Mon Dec 14, 3:00 PM in New York

TEST(UsageWords, Numbers) {
  const std::pair<double, const char*> percents[] = {
      {0.49, "<1%"}, {0.5, "1%"}, {99.5, "100%"}, {79.5, "80%"}, {0, "0%"}, {-3, "0%"}, {NAN, "\u2013"}, {INFINITY, "\u2013"}};
  for (auto [v, want] : percents) EXPECT_EQ(W::percent(v), want) << v;
  EXPECT_EQ(W::fraction(150), 1);
  EXPECT_EQ(W::fraction(NAN), 0);
  EXPECT_EQ(W::level(80), W::Level::high);
  EXPECT_EQ(W::level(100), W::Level::full);
  EXPECT_EQ(W::level(NAN), W::Level::room);

  const std::pair<int64_t, const char*> tokens[] = {
      {-5, "0"},       {999, "999"},     {1000, "1K"},       {1500, "1.5K"},          {9949, "9.9K"},
      {9950, "10K"},   {999499, "999K"}, {999500, "1M"},     {2345678, "2.3M"},      {12600000, "13M"},
      {999500000, "1B"}, {1234567890, "1.2B"}};
  for (auto [n, want] : tokens) EXPECT_EQ(W::tokens(n), want) << n;
  EXPECT_EQ(W::token_words(1), "1 token");
  EXPECT_EQ(W::token_words(0), "0 tokens");
  EXPECT_EQ(W::turns(1), "1 turn");
  EXPECT_EQ(W::turns(12000), "12000 turns");

  // Cents are rounded before the branch is chosen: just under 1,000 reads as 1,000 does.
  const std::pair<double, const char*> costs[] = {
      {0.004, "<$0.01"}, {3.5, "$3.50"},       {999.994, "$999.99"}, {999.995, "$1,000"}, {999.999, "$1,000"},
      {1000, "$1,000"},  {1234.56, "$1,235"}, {0, "$0.00"},         {-1, "$0.00"},       {NAN, "$0.00"},
      {INFINITY, "$0.00"}};
  for (auto [v, want] : costs) EXPECT_EQ(W::cost(v), want) << v;

  const std::pair<int64_t, const char*> durations[] = {
      {-1, "0 s"},        {59999, "59 s"},        {3599999, "59 min"}, {3600000, "1 h"},
      {3660000, "1 h 1 min"}, {7500000, "2 h 5 min"}, {10800000, "3 h"},  {36060000, "10 h"}, {43500000, "12 h"}};
  for (auto [ms, want] : durations) EXPECT_EQ(W::duration(ms), want) << ms;
}

TEST(UsageWords, NamesAndCounts) {
  EXPECT_EQ(W::plan(" pro "), "Pro");
  EXPECT_EQ(W::plan("max 5x"), "Max 5x");
  EXPECT_EQ(W::plan("  "), "");
  const std::pair<const char*, const char*> windows[] = {{"5-hour", "5h"},   {"7-day", "7d"},       {"30-minute", "30m"},
                                                         {"hour", "hour"},   {"five-hour", "five-hour"},
                                                         {"7-day-opus", "7-day-opus"}, {"-hour", "-hour"}};
  for (auto [name, want] : windows) EXPECT_EQ(W::window(name), want) << name;

  EXPECT_EQ(W::week({}), std::nullopt);
  EXPECT_EQ(W::week({12, 1200000, 4.1, 0, 0}), "This week: 12 turns \u00b7 1.2M tokens \u00b7 $4.10");
  EXPECT_EQ(W::counts({0, 0, 0.0, 0, 0}), "No direct threads");
  EXPECT_EQ(W::counts({0, 500, std::nullopt, 999, 0}), "0 turns \u00b7 500 tokens");
  EXPECT_EQ(W::counts({4, 1200000, 3.4, 720000, 0}), "4 turns \u00b7 12 min \u00b7 1.2M tokens \u00b7 $3.40");

  UsageTally t{.span = "7 days"};
  EXPECT_EQ(W::tally_counts(t), "Nothing");
  t.invocations = 3;
  EXPECT_EQ(W::tally_counts(t), "0 tokens \u00b7 3 calls");
  t.input_tokens = 9000;
  t.output_tokens = 3400;
  t.invocations = 1200;
  EXPECT_EQ(W::tally(t), "AWS, last 7 days: 12K tokens \u00b7 1.2K calls");
  EXPECT_EQ(W::in_out(t), "9K in \u00b7 3.4K out");
  t = {.span = "24 h", .input_tokens = 1, .invocations = 1};
  EXPECT_EQ(W::tally_counts(t), "1 token \u00b7 1 call");

  LoginUsage u{.id = "a"};
  EXPECT_EQ(W::threads_footer(u), "Only threads Tolvo runs directly count here.");
  u.ledger_note = "Two turns had no token counts.";
  u.week.cost_usd = 0;
  EXPECT_EQ(W::threads_footer(u),
            "Only threads Tolvo runs directly count here. Two turns had no token counts. Cost is what the agent reported.");
  EXPECT_EQ(W::fullest({{"a", 75, {}}, {"b", 75, {}}})->name, "a");
  EXPECT_EQ(W::fullest({}), std::nullopt);
}

TEST(UsageWords, Times) {
  struct Case {
    std::optional<std::string> when;
    std::optional<std::string> want;
  };
  const Case resets[] = {
      {"2026-12-14T20:00:00Z", "has reset"},
      {"2026-12-14T20:00:01Z", "resets in 1 min"},
      {"2026-12-14T20:59:01Z", "resets in 60 min"},
      {"2026-12-14T22:40:00Z", "resets 5:40 PM"},
      {"2026-12-15T05:30:00Z", "resets Tue 12:30 AM"},  // late in the evening, past midnight
      {"2026-12-20T23:59:00Z", "resets Sun 6:59 PM"},
      {"2026-12-21T08:00:00Z", "resets Dec 21"},  // 561,600 s and more
      {"2026-12-21T07:59:59Z", "resets Mon 2:59 AM"},
      {"later", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : resets) EXPECT_EQ(W::resets(c.when, kNow, kNY, "en_US"), c.want) << c.when.value_or("-");

  const Case checks[] = {
      {"2026-12-14T20:00:05Z", "Checked just now"},
      {"2026-12-14T19:58:01Z", "Checked 1 min ago"},
      {"2026-12-14T17:00:00Z", "Checked 3 h ago"},
      {"2026-12-12T20:00:00Z", "Checked Dec 12"},
      {"nope", std::nullopt},
  };
  for (const auto& c : checks) EXPECT_EQ(W::checked(c.when, kNow, kNY, "en_US"), c.want) << c.when.value_or("-");

  EXPECT_EQ(W::meter_line({"5-hour", 45, "2026-12-14T20:12:00Z"}, kNow, kNY, "en_US"), "45% \u00b7 resets in 12 min");
  EXPECT_EQ(W::meter_line({"5-hour", 45, std::nullopt}, kNow, kNY, "en_US"), "45%");

  const std::pair<const char*, const char*> days[] = {{"2026-12-14", "Today"},      {"2026-12-13", "Yesterday"},
                                                      {"2026-12-10", "Thu, Dec 10"}, {"2026-02-30", "2026-02-30"},
                                                      {"", ""},                     {"2026-1-14", "2026-1-14"},
                                                      {"14.12.2026", "14.12.2026"}};
  for (auto [d, want] : days) EXPECT_EQ(W::day(d, kNow, kNY, "en_US"), want) << d;
  // Just after midnight in Tokyo it is already the 15th there.
  EXPECT_EQ(W::day("2026-12-15", at("2026-12-14T15:30:00Z"), {"Asia/Tokyo"}, "en_US"), "Today");

  EXPECT_EQ(W::limit({"2026-12-14T20:10:00Z", "2026-12-15T01:00:00Z", "x"}, kNow, kNY, "en_US"),
            "Limit hit 3:10 PM \u00b7 resets 8:00 PM");
  EXPECT_EQ(W::limit({"2026-12-07T14:02:00Z", "2026-12-07T19:02:00Z", {}}, kNow, kNY, "en_US"),
            "Limit hit Mon 9:02 AM \u00b7 reset Mon 2:02 PM");
  EXPECT_EQ(W::limit({"soon", {}, {}}, kNow, kNY, "en_US"), "Limit hit");

  UsageList list;
  EXPECT_EQ(W::last_checked(&list, kNow, kNY, "en_US"), std::nullopt);
  EXPECT_EQ(W::last_checked(nullptr, kNow, kNY, "en_US"), std::nullopt);
  list.accounts = {{.id = "a", .checked = "bad"}, {.id = "b", .checked = "2026-12-14T19:50:00Z"}};
  list.defaults = {{.id = "c", .checked = "2026-12-14T19:40:00Z"}};
  EXPECT_EQ(W::last_checked(&list, kNow, kNY, "en_US"), "Checked 10 min ago");
}

UsageList usage(const char* text) { return UsageList::read(json::parse(text)).value(); }

TEST(AccountsListing, Rows) {
  EXPECT_TRUE(AccountsListing::rows({}, nullptr).empty());
  auto u = usage(R"({"accounts": [{"id": "stray"}],
                     "defaults": [{"id": "default:claude", "provider": "claude", "kind": "apikey"},
                                  {"id": "a1", "provider": "codex"}, {"id": "default:codex", "provider": "codex"}]})");
  auto none = AccountsListing::rows({}, &u);
  ASSERT_EQ(none.size(), 3u);
  EXPECT_EQ(none[0].kind, "login");
  EXPECT_TRUE(none[0].is_mac_login());
  EXPECT_EQ(none[0].title(), "Claude");

  std::vector<CompanionAccount> accounts{{.id = "a1", .provider = "codex", .label = "", .kind = "login"},
                                         {.id = "a2", .provider = "claude", .label = " Work ", .status = "ready"}};
  auto rows = AccountsListing::rows(accounts, &u);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].id, "a1");
  ASSERT_TRUE(rows[0].usage);  // found through defaults, with no second row
  EXPECT_EQ(rows[0].title(), "Codex");
  EXPECT_EQ(rows[1].title(), " Work ");
  EXPECT_FALSE(rows[1].usage);
  EXPECT_EQ(rows[2].id, "default:claude");
  EXPECT_EQ(rows[3].id, "default:codex");
  EXPECT_FALSE(AccountsListing::is_ready(rows[0]));
  EXPECT_TRUE(AccountsListing::is_ready(rows[1]));
}

TEST(AccountsListing, ReadingsWeeksAndBareNotes) {
  auto headline = AccountHeadline::read(json::parse(R"({"meter": {"usedPercent": 90}, "checked": "2026-12-14T19:58:00Z",
      "tally": {"span": "24 h"}, "week": {"turns": 3}})")).value();
  auto row = [&](std::optional<const char*> usage_json, bool with_headline) {
    AccountRowModel r{.id = "a", .provider = "claude", .kind = "login", .account = CompanionAccount{.id = "a"}};
    if (with_headline) r.account->usage = headline;
    if (usage_json) r.usage = LoginUsage::read(json::parse(*usage_json)).value();
    return r;
  };

  auto two = AccountsListing::reading(row(R"({"id":"a","meters":[{"usedPercent":40},{"name":"w","usedPercent":75}],
                                                "checked":"2026-12-14T19:50:00Z"})", true),
                                      kNow, kNY, "en_US");
  ASSERT_TRUE(std::holds_alternative<PlanMeter>(two.headline));
  EXPECT_EQ(std::get<PlanMeter>(two.headline).name, "w");
  EXPECT_EQ(two.freshness, UsageFreshness::stale);
  EXPECT_EQ(two.line, "Checked 10 min ago");
  EXPECT_TRUE(two.dimmed());

  auto note = AccountsListing::reading(row(R"({"id":"a","tallies":[{"span":"24 h","model":"m"}],"note":"No meter."})", false),
                                       kNow, kNY, "en_US");
  EXPECT_EQ(note.headline, UsageHeadline{std::string("No meter.")});
  EXPECT_EQ(note.line, std::nullopt);

  // Usage that has nothing to show never falls back to the account's headline.
  auto nothing = AccountsListing::reading(row(R"({"id":"a","checked":"2026-12-14T18:00:00Z"})", true), kNow, kNY, "en_US");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(nothing.headline));
  EXPECT_EQ(nothing.freshness, UsageFreshness::unknown);
  EXPECT_FALSE(nothing.dimmed());

  headline.meter.reset();
  auto tally = AccountsListing::reading(row(std::nullopt, true), kNow, kNY, "en_US");
  EXPECT_TRUE(std::holds_alternative<UsageTally>(tally.headline));
  EXPECT_EQ(tally.checked, "2026-12-14T19:58:00Z");
  EXPECT_EQ(tally.freshness, UsageFreshness::fresh);

  EXPECT_EQ(AccountsListing::week(row(std::nullopt, true)).turns, 3);
  EXPECT_EQ(AccountsListing::week(row(std::nullopt, false)), UsageCounts{});
  EXPECT_EQ(AccountsListing::bare_note(row(std::nullopt, true)), std::nullopt);
  EXPECT_EQ(AccountsListing::bare_note(row(R"({"id":"a","week":{"turns":3},"ledgerNote":"No tokens."})", false)),
            "No tokens.");
  EXPECT_EQ(AccountsListing::bare_note(row(R"({"id":"a","week":{"turns":3,"tokens":1},"ledgerNote":"x"})", false)),
            std::nullopt);
  EXPECT_EQ(AccountsListing::bare_note(row(R"({"id":"a","ledgerNote":"x"})", false)), std::nullopt);
}

TEST(AutoResume, BodyAndAnswer) {
  EXPECT_EQ(AutoResume::body(true), json::parse(R"({"autoResume":true})"));
  const std::pair<const char*, std::optional<bool>> answers[] = {
      {R"({"autoResume":false})", false}, {R"({"autoResume":true,"ok":true})", true}, {"{}", std::nullopt},
      {R"({"autoResume":null})", std::nullopt}, {R"({"autoResume":"true"})", std::nullopt}, {"[true]", std::nullopt},
      {"not json", std::nullopt}, {"", std::nullopt}};
  for (auto [body, want] : answers) EXPECT_EQ(AutoResume::read(body), want) << body;
}

}  // namespace
}  // namespace tolvo::companion
