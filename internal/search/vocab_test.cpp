#include <gtest/gtest.h>

#include "internal/search/search.hpp"

namespace tolvo::search {
namespace {

Vocab five() {
  static const std::vector<std::vector<Row>> threads = {
      {{.text = "search the logs"}, {.text = "search again"}},
      {{.text = "search results"}},
      {{.text = "searching"}, {.text = "seatch typo"}},
      {{.text = "login form"}, {.text = "logins"}},
      {{.text = "loginform"}},
  };
  std::vector<const std::vector<Row>*> docs;
  for (const auto& t : threads) docs.push_back(&t);
  return Vocab::build(docs);
}

TEST(Vocab, Expansions) {
  Vocab v = five();
  struct Case {
    std::string word;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"serach", {"search"}},  // one swap
      {"search", {}},          // three threads hold it or "searching"
      {"seatch", {"search"}},  // rare, and in one thread only
      {"login", {}},           // login, logins and loginform: 1 each add up to 3
      {"logan", {"login"}},    {"searchs", {"search"}},
      {"logn", {}},            // too short
      {"log-in", {}},          // punctuation
      {"planet", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(v.expansions(c.word), c.want) << c.word;
}

TEST(Vocab, LongWordsFindTheNearestOnlyCommonestFirst) {
  std::vector<std::vector<Row>> threads = {
      {{.text = "abcdefgh abcdefgh abcdefxy"}},
      {{.text = "abcdefgz abcdefgz abcdefgz abcdefgy abcdefga"}},
  };
  std::vector<const std::vector<Row>*> docs;
  for (const auto& t : threads) docs.push_back(&t);
  Vocab v = Vocab::build(docs);
  // Four words one edit away: three kept, commonest then alphabetical; "abcdefxy" is two away.
  EXPECT_EQ(v.expansions("abcdefgq"), (std::vector<std::string>{"abcdefgz", "abcdefgh", "abcdefga"}));
  EXPECT_EQ(v.expansions("abcdeqxy"), (std::vector<std::string>{"abcdefxy"}));
}

TEST(Vocab, Words) {
  std::vector<Row> rows = {{.text = "foo_bar don't ÜBER x" + std::string(41, 'a') + " Ωmega12"}};
  Vocab v = Vocab::build({&rows});
  EXPECT_EQ(v.size(), 6u);  // foo bar don t über ωmega12; "xaaa…" passes 40 bytes and is dropped whole
  EXPECT_EQ(v.sessions_holding("über"), 1);
  EXPECT_EQ(v.sessions_holding(std::string(40, 'a')), 0);
  EXPECT_EQ(v.sessions_holding("ωmega12"), 1);
}

TEST(EditDistance, Bounded) {
  struct Case {
    std::string a, b;
    int k, want;
  };
  const Case cases[] = {
      {"search", "serach", 1, 1}, {"ca", "abc", 3, 3},     {"planet", "plants", 2, 2},
      {"planet", "plants", 1, 2}, {"abc", "abcdef", 2, 3}, {"müller", "muller", 1, 1},
      {"", "", 1, 0},             {"kitten", "sitting", 5, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(edit_distance(c.a, c.b, c.k), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace tolvo::search
