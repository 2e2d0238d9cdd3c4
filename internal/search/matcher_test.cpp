#include <gtest/gtest.h>

#include "internal/search/search.hpp"

namespace tolvo::search {
namespace {

TEST(Words, LowerDistinctAtMostEight) {
  EXPECT_EQ(words("  Fix  fix LOGIN "), (std::vector<std::string>{"fix", "login"}));
  EXPECT_EQ(words("a b c d e f g h i").size(), 8u);
  EXPECT_EQ(words("a b c d e f g h i").back(), "h");
  EXPECT_TRUE(words("").empty());
  EXPECT_TRUE(words(" \t\u3000 ").empty());
  EXPECT_EQ(words("fix/login ÄRGER"), (std::vector<std::string>{"fix/login", "ärger"}));
}

TEST(Matcher, OneWordScores) {
  struct Case {
    std::string word, text;
    std::optional<int> score;
  };
  const std::string far = "a" + std::string(19, 'x') + " b";
  const Case cases[] = {
      {"abc", "abc", 124},         {"abc", "xabc", 64},        {"abc", "abcabc", 100},
      {"ab", "ab cd", 76},         {"ab", "a_b", 75},          {"ab", "axb", 65},
      {"ab", "axxb", 64},          {"ab", "axxxb", std::nullopt}, {"ab", far, 66},
      {"fb", "fooBar", 74},        {"fb", "foo bar", 73},      {"fb", "foobar", 64},
      {"x", "ax", 16},             {"x", "a x", 36},           {"aa", "a a a", 75},
      {"tst", "test_suite runs", 89}, {"lgn", "the login page", 62},
      {"abcd", "abc", std::nullopt}, {"ba", "ab", std::nullopt},
      // Word starts by category: a digit after a letter starts none, Greek capitals after
      // Greek small letters do, and a Devanagari digit is a digit.
      {"b", "a1b", 16},           {"β", "αΒ", 36},           {"x", "१x", 16},
      {"ü", "MÜ", 16},
  };
  Matcher m({});
  for (const auto& c : cases) {
    EXPECT_EQ(m.score_word(c.word, prepare(c.text)), c.score) << c.word << " in " << c.text;
  }
}

TEST(Matcher, OnlyTheFirst500CodePoints) {
  Matcher m({});
  std::string text = std::string(499, 'x') + "éz";
  EXPECT_TRUE(m.score_word("é", prepare(text)));
  EXPECT_FALSE(m.score_word("z", prepare(text)));
}

TEST(Matcher, WordsAcrossFields) {
  auto fields = prepare_fields({{"name", "Fix login page", kWeightName},
                                {"goal", "fix the login flow", kWeightGoal},
                                {"branch", "fix/login", kWeightBranch},
                                {"project", "web", kWeightProject},
                                {"lastMessage", "done", kWeightLastMessage}});
  Matcher m(words("fix login"));
  Scored s = m.score(fields);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.best, 1392);
  EXPECT_EQ(s.field, "name");
  // The scratch rows are reused: the same thread scores the same again.
  EXPECT_EQ(m.score(fields).best, 1392);

  Matcher missing(words("fix zebra"));
  Scored none = missing.score(fields);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.best, 0);
  EXPECT_EQ(none.field, "");
  EXPECT_FALSE(Matcher({}).score(fields).ok);
}

}  // namespace
}  // namespace tolvo::search
