#include <gtest/gtest.h>

#include "internal/review/review.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::review {
namespace {

namespace fs = std::filesystem;

// Turn records as starts and ends arrive: 's' starts with the next tree, 'e' ends with it.
TEST(Store, TurnSequences) {
  struct Case {
    std::string steps;
    std::vector<std::pair<std::string, std::string>> want;  // closed turns: before, after
  };
  const Case cases[] = {
      {"se", {{"t0", "t1"}}},
      {"sese", {{"t0", "t1"}, {"t2", "t3"}}},
      {"sse", {{"t0", "t2"}}},                 // the running turn keeps its start
      {"e", {{"t0", "t0"}}},                   // a missed start shows no change
      {"ee", {{"t0", "t0"}, {"t0", "t1"}}},    // then starts where the last ended
      {"ses", {{"t0", "t1"}}},                 // an open turn is not listed
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    auto s = Store::open(tmp.path());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      std::string tree = "t" + std::to_string(i);
      if (c.steps[i] == 's') s->turn_started("x", tree);
      if (c.steps[i] == 'e') s->turn_ended("x", tree);
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& t : s->turns("x")) got.emplace_back(t.before, t.after);
    EXPECT_EQ(got, c.want) << c.steps;
    // What was written reads back the same.
    auto again = Store::open(tmp.path());
    EXPECT_EQ(again->turns("x"), s->turns("x")) << c.steps;
  }
}

TEST(Store, TurnScopesAndTheCap) {
  testing::TempDir tmp;
  auto s = Store::open(tmp.path());
  s->clock = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1766000000)); };
  for (int i = 1; i <= 51; ++i) {
    s->turn_started("x", "b" + std::to_string(i));
    s->turn_ended("x", "a" + std::to_string(i));
  }
  auto turns = s->turns("x");
  ASSERT_EQ(turns.size(), 50u);
  EXPECT_EQ(turns[0].before, "b2");
  EXPECT_EQ(turns[0].at, "2025-12-17T19:33:20Z");
  // An open turn counts toward the cap: the oldest closed one goes.
  s->turn_started("x", "open");

  Git g;
  Context ctx = Context::background();
  struct Case {
    std::string scope;
    std::string before;  // "" for ErrScope
  };
  const Case cases[] = {
      {"turn", "b51"}, {"turn:1", "b3"}, {"turn:49", "b51"}, {"turn:50", ""}, {"turn:0", ""},
      {"turn:-1", ""}, {"turn:x", ""},   {"turn:", ""},      {"turn:1x", ""}, {"turns", ""},
  };
  for (const auto& c : cases) {
    auto got = s->range(ctx, g, "x", "/nowhere", c.scope, {});
    if (c.before.empty()) {
      ASSERT_FALSE(got) << c.scope;
      EXPECT_TRUE(got.error().is(ErrScope)) << c.scope;
    } else {
      ASSERT_TRUE(got) << c.scope;
      EXPECT_EQ(got->first, c.before) << c.scope;
    }
  }
  EXPECT_TRUE(s->range(ctx, g, "other", "/nowhere", "turn", {}).error().is(ErrScope));
}

TEST(Store, ViewedMarksAndTheFile) {
  testing::TempDir tmp;
  testing::write_file(tmp.path() / "review.json",
                      R"({"sessions":{"gone":null,"kept":{"viewed":{"a":"b1"}},"odd":{"turns":"x"}},"more":1})");
  auto s = Store::open(tmp.path());
  EXPECT_TRUE(s->viewed("kept", "a", "b1"));
  EXPECT_FALSE(s->viewed("kept", "a", "b2"));  // changed since it was marked
  EXPECT_FALSE(s->viewed("kept", "a", ""));
  s->set_viewed("kept", "z", "b9", true);
  s->set_viewed("kept", "a", "", true);  // an empty blob removes the mark
  s->set_viewed("gone", "p", "b3", true);
  s->set_viewed("gone", "p", "b3", false);
  s->turn_started("t", "before");
  std::string want = R"({"sessions":{"gone":{},"kept":{"viewed":{"z":"b9"}},"odd":{},"t":{"turns":[{"before":"before","at":")";
  std::string got = testing::read_file(tmp.path() / "review.json");
  EXPECT_EQ(got.substr(0, want.size()), want);
  EXPECT_TRUE(got.ends_with("Z\"}]}}}")) << got;
  EXPECT_EQ(fs::status(tmp.path() / "review.json").permissions() & fs::perms::all, fs::perms(0600));

  // A damaged file is set aside whole before anything is written over it; what unfinished
  // writes left, under today's temporary names and the fixed one of old, is swept.
  testing::write_file(tmp.path() / "review.json", "not json");
  testing::write_file(tmp.path() / "review.json.tmp", "{}");
  testing::write_file(tmp.path() / "review.json.tmp-0123456789abcdef", "{}");
  auto fresh = Store::open(tmp.path());
  EXPECT_EQ(fresh->turns("t").size(), 0u);
  fresh->set_viewed("k", "a", "b1", true);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u) << names.back();
  EXPECT_EQ(names[0], "review.json");
  EXPECT_TRUE(names[1].starts_with("review.json.damaged-")) << names[1];
  EXPECT_EQ(testing::read_file(tmp.path() / names[1]), "not json");
}

}  // namespace
}  // namespace tolvo::review
