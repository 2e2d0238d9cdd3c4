#include <gtest/gtest.h>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "Tolvo_Companion/core/text/lossy.hpp"
#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;

Time at(std::string_view text) {
  auto t = timefmt::parse_rfc3339(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Time{});
}

Result<std::pair<std::string, int>> read_row(const json& v) {
  auto id = loose<std::string>(v, "id");
  if (!id) return fail("row without an id");
  return std::pair{*id, loose<int>(v, "n").value_or(0)};
}

TEST(Lossy, DropsUnreadableElementsAndKeepsOrder) {
  auto r = Lossy<std::pair<std::string, int>>::read(json::parse(R"([{"id":"a","n":1},{"n":2},"x",{"id":"c","n":"3"}])"), read_row);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->items, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"c", 0}}));

  auto texts = Lossy<std::string>::read(json::parse(R"(["a", 1, null, "b"])"));
  ASSERT_TRUE(texts);
  EXPECT_EQ(texts->items, (std::vector<std::string>{"a", "b"}));

  EXPECT_FALSE(Lossy<std::string>::read(json::parse(R"({"a":1})")));
  auto obj = json::parse(R"({"list":{"a":1},"other":["x"]})");
  EXPECT_TRUE(lossy_items<std::string>(obj, "list").empty());
  EXPECT_TRUE(lossy_items<std::string>(obj, "absent").empty());
  EXPECT_EQ(lossy_items<std::string>(obj, "other"), std::vector<std::string>{"x"});
}

TEST(Loose, AbsentNullAndOtherShapesGiveNothing) {
  auto obj = json::parse(R"({"text":"7","null":null,"int":3,"whole":3.0,"half":3.5,"big":1e30,
                             "neg":-2,"bool":true,"one":1})");
  EXPECT_EQ(loose<int>(obj, "text"), std::nullopt);
  EXPECT_EQ(loose<std::string>(obj, "text"), "7");
  EXPECT_EQ(loose<std::string>(obj, "null"), std::nullopt);
  EXPECT_EQ(loose<std::string>(obj, "absent"), std::nullopt);
  EXPECT_EQ(loose<int>(obj, "int"), 3);
  EXPECT_EQ(loose<int>(obj, "whole"), 3);
  EXPECT_EQ(loose<int>(obj, "half"), std::nullopt);
  EXPECT_EQ(loose<int64_t>(obj, "big"), std::nullopt);
  EXPECT_EQ(loose<unsigned>(obj, "neg"), std::nullopt);
  EXPECT_EQ(loose<double>(obj, "half"), 3.5);
  EXPECT_EQ(loose<bool>(obj, "bool"), true);
  EXPECT_EQ(loose<bool>(obj, "one"), std::nullopt);
  EXPECT_EQ(loose<std::string>(json::array(), "text"), std::nullopt);
}

TEST(AccountWordsDate, ReadsTheBridgesTimes) {
  struct Case {
    const char* text;
    std::optional<int64_t> millis;
  };
  const int64_t base = 1'797'692'400'000;  // 2026-12-19T15:00:00Z
  const Case cases[] = {
      {"2026-12-19T15:00:00Z", base},
      {"2026-12-19T15:00:00.123Z", base + 123},
      {"2026-12-19T17:00:00.123456789+02:00", base + 123},
      {"2026-12-19T10:00:00-05:00", base},
      {"2026-12-19", std::nullopt},
      {"2026-12-19T15:00:00", std::nullopt},
      {"15:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = AccountWords::date(c.text);
    if (!c.millis) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(timefmt::unix_millis(*t), *c.millis) << c.text;
  }
}

TEST(AccountWordsTime, ChoosesTheSkeletonByDayAndWindow) {
  const Calendar ny{"America/New_York"};
  const Time now = at("2026-12-14T20:00:00Z");  // Mon Dec 14, 3:00 PM in New York
  struct Case {
    const char* when;
    Calendar cal;
    const char* locale;
    const char* want;
  };
  const Case cases[] = {
      {"2026-12-14T20:40:00Z", ny, "en_US", "3:40 PM"},
      {"2026-12-15T03:30:00Z", ny, "en_US", "10:30 PM"},  // the next day in UTC, not in New York
      {"2026-12-15T03:30:00Z", {"UTC"}, "en_US", "Tue 3:30 AM"},
      {"2026-12-20T19:59:59Z", ny, "en_US", "Sun 2:59 PM"},      // 518,399 s ahead
      {"2026-12-20T20:00:00Z", ny, "en_US", "Dec 20, 3:00 PM"},  // 518,400 s ahead
      {"2026-12-13T20:00:00Z", ny, "en_US", "Dec 13, 3:00 PM"},  // an earlier day, never a weekday
      {"2026-12-14T14:05:00Z", ny, "en_US", "9:05 AM"},          // earlier the same day
      {"2026-12-14T20:40:00Z", ny, "de_DE", "15:40"},
      {"2026-12-16T20:40:00Z", ny, "de_DE", "Mi., 15:40"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(AccountWords::time(at(c.when), now, c.cal, c.locale), c.want) << c.when << " " << c.locale;
}

TEST(SkeletonText, DaysAndGrouping) {
  const Calendar ny{"America/New_York"};
  const Time t = at("2026-12-14T20:40:00Z");
  EXPECT_EQ(skeleton_text(t, "MMMd", ny, "en_US"), "Dec 14");
  EXPECT_EQ(skeleton_text(t, "EEEMMMd", ny, "en_US"), "Mon, Dec 14");
  EXPECT_EQ(skeleton_text(t, "EEEjmm", ny, "en_US"), "Mon 3:40 PM");
  EXPECT_EQ(ny.days_between(at("2026-12-14T04:59:00Z"), at("2026-12-14T05:00:00Z")), 1);
  EXPECT_EQ(ny.start_of_day(t), at("2026-12-14T05:00:00Z"));

  const std::pair<int64_t, const char*> numbers[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {-1234, "-1,234"}, {-999, "-999"}, {1234567890, "1,234,567,890"}};
  for (auto [n, want] : numbers) EXPECT_EQ(grouped(n), want) << n;
}

TEST(Graphemes, CountWhatAReaderSees) {
  const std::pair<const char*, size_t> cases[] = {
      {"", 0},
      {"Work", 4},
      {"e\u0301te\u0301", 3},                             // combining acute accents
      {"\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7", 2},    // two flags
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 1},  // a family joined with ZWJ
      {"\U0001F44D\U0001F3FD!", 2},                       // a skin tone modifier
      {"\u0928\u093F", 1},                                // Devanagari consonant and vowel sign
      {"a\r\nb", 3},                                      // CR LF is one
      {"\xff\xfe", 2},                                    // bytes that are no UTF-8
  };
  for (auto [text, want] : cases) EXPECT_EQ(grapheme_count(text), want) << text;

  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(grapheme_prefix(family + "x", 1), family);
  EXPECT_EQ(grapheme_prefix("e\u0301x", 1), "e\u0301");
  EXPECT_EQ(grapheme_prefix("ab", 5), "ab");
  EXPECT_EQ(grapheme_prefix("ab", 0), "");

  EXPECT_EQ(trim_space("\u00a0 a b\n\u2028"), "a b");
  EXPECT_EQ(trim_space(" \t\n"), "");
  EXPECT_EQ(trim_space("\u200Bx"), "\u200Bx");  // a zero-width space is no white space
  // Blanks are spaces of any kind and tabs; line breaks stay.
  EXPECT_EQ(trim_blank("\u00a0\t\u3000 a b \u202f"), "a b");
  EXPECT_EQ(trim_blank("\n a \r\n"), "\n a \r\n");
  EXPECT_EQ(trim_blank(" \t "), "");

  EXPECT_EQ(upper_first("\u00e9te\u0301"), "\u00c9te\u0301");
  EXPECT_EQ(upper_first("max 5x"), "Max 5x");
  EXPECT_EQ(upper_first(""), "");
  EXPECT_EQ(lower_text("READY \u212A"), "ready k");  // the Kelvin sign lowers to k
}

}  // namespace
}  // namespace tolvo::companion
