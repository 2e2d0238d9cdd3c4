#include <gtest/gtest.h>

#include "internal/search/fixture.hpp"

namespace tolvo::search {
namespace {

using testing::Transcripts;
using testing::warm_now;

std::vector<std::string> ids(const Found& f) {
  std::vector<std::string> out;
  for (const auto& s : f.sessions) out.push_back(s.session_id);
  return out;
}

TEST(Search, PhraseFirstThenTime) {
  Transcripts t;
  t.put("apart1", {{"Fix the login", "2026-05-01T00:00:00Z"}});
  t.put("apart2", {{"login fix", "2026-05-02T00:00:00Z"}});
  t.put("phrase", {{"please fix\n  login now", "2020-01-01T00:00:00Z"}});
  t.put("none", {{"fix only", "2026-06-01T00:00:00Z"}});
  t.put("catalog", {{"the catalog fixture", "2019-01-01T00:00:00Z"}});
  Index ix(t.readers());
  warm_now(ix, {{"apart1", ""}, {"apart2", ""}, {"phrase", ""}, {"none", ""}, {"catalog", ""}});
  EXPECT_TRUE(ix.search({}, {}).sessions.empty());
  Found f = ix.search(words("fix login"), {.per_session = 3});
  EXPECT_EQ(ids(f), (std::vector<std::string>{"phrase", "apart2", "apart1"}));
  // Inside words: "log" finds "catalog"; the word-start one ranks first.
  EXPECT_EQ(ids(ix.search(words("log"), {})), (std::vector<std::string>{"apart2", "apart1", "phrase", "catalog"}));
  EXPECT_EQ(ix.search(words("fix login"), {.limit = 1}).sessions.size(), 1u);
}

TEST(Search, TimesCountsAndHits) {
  Transcripts t;
  t.put("timed", {{"deploy one", "2026-01-01T00:00:00Z"}});
  t.put("untimed", {{"deploy two", ""}});  // falls back to its last activity
  t.put("never", {{"deploy three", ""}});  // no time at all: last
  t.put("many", {{"deploy a", "2025-01-01T00:00:00Z"},
                 {"deploy b", "2025-01-02T00:00:00Z"},
                 {"nothing", "2025-01-03T00:00:00Z"},
                 {"deploy c", "2025-01-04T00:00:00Z"},
                 {"deploy d", ""}});
  Index ix(t.readers());
  warm_now(ix, {{"timed", ""}, {"untimed", "2026-02-01T00:00:00Z"}, {"never", ""}, {"many", "2030-01-01T00:00:00Z"}});
  Found f = ix.search(words("deploy"), {.per_session = 3});
  EXPECT_EQ(ids(f), (std::vector<std::string>{"untimed", "timed", "many", "never"}));
  const SessionHits& many = f.sessions[2];
  EXPECT_EQ(many.count, 4);
  ASSERT_EQ(many.hits.size(), 3u);
  EXPECT_EQ(many.hits[0].snippet, "deploy d");
  EXPECT_EQ(many.hits[1].snippet, "deploy c");
  EXPECT_EQ(to_json(many.hits[0]).dump(), R"({"id":"many-4","role":"user","snippet":"deploy d"})");
  EXPECT_EQ(to_json(many.hits[1]).dump(),
            R"({"id":"many-3","role":"user","snippet":"deploy c","ts":"2025-01-04T00:00:00Z"})");
  EXPECT_TRUE(ix.search(words("deploy"), {.per_session = 0}).sessions[0].hits.empty());
  EXPECT_EQ(ids(ix.search(words("deploy"), {.keep = [](const std::string& id) { return id == "never"; }})),
            std::vector<std::string>{"never"});
}

TEST(Search, ExpansionsUsedByCutThreadsAreStillReported) {
  Transcripts t;
  t.put("exact", {{"serach", "2026-01-01T00:00:00Z"}});
  t.put("typo", {{"search", "2020-01-01T00:00:00Z"}});
  Index ix(t.readers());
  warm_now(ix, {{"exact", ""}, {"typo", ""}});
  Found f = ix.search(words("serach"), {.limit = 1});
  EXPECT_EQ(ids(f), std::vector<std::string>{"exact"});
  EXPECT_EQ(f.terms, (std::vector<std::string>{"serach", "search"}));
  EXPECT_EQ(f.expanded.at("serach"), std::vector<std::string>{"search"});
}

TEST(Search, NonAsciiLowersTheTexts) {
  Transcripts t;
  t.put("m", {{"Herr MÜLLER schrieb", ""}});
  t.put("camel", {{"LoginForm", ""}});
  Index ix(t.readers());
  warm_now(ix, {{"m", ""}, {"camel", ""}});
  EXPECT_EQ(ids(ix.search(words("müller"), {})), std::vector<std::string>{"m"});
  // Camel case is a word start only while the texts are searched as they are.
  EXPECT_TRUE(starts_word("LoginForm", 5));
  EXPECT_FALSE(starts_word("loginform", 5));
  EXPECT_EQ(word_start_index("LoginForm", "form", true), 5);
  EXPECT_EQ(word_start_index("loginform", "form", false), -1);
}

// A search over many threads shares them out among workers: the answer is the one a single
// worker gives, expansions used on any worker included.
TEST(Search, WorkersShareTheThreadsOut) {
  Transcripts t;
  std::vector<Meta> list;
  for (int i = 0; i < 300; ++i) {
    std::string id = "t" + std::to_string(1000 + i), ts = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "Z";
    std::vector<std::pair<std::string, std::string>> rows = {{"deploy the service", ts}, {"nothing here", ""}};
    if (i % 7 == 0) rows.push_back({"Deploy again, DEPLOY", ""});
    if (i % 50 == 7) rows.push_back({"search it", ts});  // a few threads, on whichever worker
    if (i == 150) rows.push_back({"one serach deploy", ts});
    t.put(id, rows);
    list.push_back({id, ""});
  }
  Index one(t.readers(), 1), four(t.readers(), 4);
  warm_now(one, list);
  warm_now(four, list);
  for (const char* q : {"serach", "deploy", "serach deploy", "nowhere"}) {
    Found a = one.search(words(q), {.per_session = 2}), b = four.search(words(q), {.per_session = 2});
    EXPECT_EQ(ids(a), ids(b)) << q;
    EXPECT_EQ(a.terms, b.terms) << q;
    EXPECT_EQ(a.expanded, b.expanded) << q;
    ASSERT_EQ(a.sessions.size(), b.sessions.size()) << q;
    for (size_t i = 0; i < a.sessions.size(); ++i) {
      EXPECT_EQ(a.sessions[i].count, b.sessions[i].count) << q;
      ASSERT_EQ(a.sessions[i].hits.size(), b.sessions[i].hits.size()) << q;
      for (size_t h = 0; h < a.sessions[i].hits.size(); ++h) {
        EXPECT_EQ(to_json(a.sessions[i].hits[h]), to_json(b.sessions[i].hits[h])) << q;
      }
    }
  }
  Found typo = four.search(words("serach"), {});
  EXPECT_EQ(typo.sessions.size(), 7u);
  EXPECT_EQ(typo.sessions[0].session_id, "t1150");  // the only exact match
  EXPECT_EQ(typo.expanded.at("serach"), std::vector<std::string>{"search"});
}

TEST(TextOps, WordStartsAcrossScripts) {
  struct Case {
    std::string text;
    size_t at;
    bool want;
  };
  const Case cases[] = {
      {"abc", 0, true},     {"a bc", 2, true},       {"ab", 1, false},  {"a1", 1, false},
      {"1a", 1, false},     {"aB", 1, true},         {"AB", 1, false},  {"日本", 3, false},
      {"αΒ", 2, true},      {"é-x", 3, true},        {"१x", 3, false},  {"x·y", 3, true},
  };
  for (const auto& c : cases) EXPECT_EQ(starts_word(c.text, c.at), c.want) << c.text << " @" << c.at;
  EXPECT_EQ(locate("Hello", "hel", true, 0), 0);
  EXPECT_EQ(locate("Hello", "hel", false, 0), -1);
  EXPECT_EQ(locate("ab", "b", true, 3), -1);
  EXPECT_EQ(locate("Zebra zebRA", "zebra", true, 1), 6);  // found by its rarest byte, "z"
  EXPECT_EQ(locate("quiz", "quiz", true, 1), -1);
  EXPECT_EQ(phrase_index("please fix\n  login now", {"fix", "login"}, true), 7);
  EXPECT_EQ(phrase_index("fixlogin fix  LOGIN", {"fix", "login"}, true), 9);
  EXPECT_EQ(phrase_index("fix login", {"fix", "logout"}, true), -1);
}

// A word and its expansions in one pass: the first term in their order that the text holds
// anywhere, whatever comes first in the text, as a locate of each term in turn finds it.
TEST(TextOps, FirstHeldTerm) {
  const std::vector<std::string> typo = {"serach", "search", "seraph"};
  struct Case {
    std::string text;
    std::vector<std::string> terms;
    bool fold;
    size_t want;
  };
  const Case cases[] = {
      {"a search here", typo, true, 1},
      {"seraph, then search", typo, true, 1},             // the term's order, not the text's
      {"search and at the very end serach", typo, true, 0},
      {"SeArCh", typo, true, 1},
      {"SeArCh", typo, false, 3},
      {"sseraph", typo, true, 2},                          // a failed candidate overlaps the match
      {"c searc", typo, true, 3},                          // the rare byte before a term could start
      {"serac", typo, true, 3},                            // past the end
      {"", typo, true, 3},
      {"qwert then abcde", {"xyzzy", "abcde", "qwert"}, true, 1},  // first bytes of their own
      {"only qwert", {"xyzzy", "abcde", "qwert"}, true, 2},
      {"x", {"xyzzy", "x"}, true, 1},
      {"anything", {"nope", "", "any"}, true, 1},
      {"müller", {"muller", "müller"}, false, 1},
  };
  for (const auto& c : cases) {
    FirstHeld held(c.terms, c.fold);
    EXPECT_EQ(held.in(c.text), c.want) << c.text;
    EXPECT_EQ(held.in(c.text), c.want) << c.text << ", asked again";
    size_t one_by_one = c.terms.size();
    for (size_t t = 0; t < c.terms.size() && one_by_one == c.terms.size(); ++t) {
      if (locate(c.text, c.terms[t], c.fold, 0) >= 0) one_by_one = t;
    }
    EXPECT_EQ(one_by_one, c.want) << c.text;
  }
}

TEST(TextOps, SnippetWindows) {
  auto words_of = [](size_t n) {
    // "w000 w001 …": five code points a word, so position 5k starts word k.
    std::string s;
    for (size_t i = 0; i < n; ++i) {
      char b[8];
      std::snprintf(b, sizeof b, "w%03zu ", i);
      s += b;
    }
    s.pop_back();
    return s;
  };
  EXPECT_EQ(snippet("short  \n text", nullptr, "text"), "short text");

  std::string text = words_of(200);  // 999 code points
  // A match at 20: from the start, a trailing ellipsis, cut at a space.
  std::string early = snippet(text, nullptr, "w004");
  EXPECT_EQ(early.substr(0, 4), "w000");
  EXPECT_EQ(early.substr(early.size() - 3), "…");
  EXPECT_EQ(early, text.substr(0, 159) + "…");
  // A match at 400: base 350, moved past the space at 354; the end moved back to a space.
  std::string mid = snippet(text, nullptr, "w080");
  EXPECT_EQ(mid, "…" + text.substr(355, 154) + "…");
  // Near the end: the last 160 code points, no trailing ellipsis.
  std::string late = snippet(text, nullptr, "w195");
  EXPECT_EQ(late, "…" + text.substr(840));
  // The phrase is the anchor when it occurs joined by single spaces.
  std::vector<std::string> phrase = {"w150", "w151"};
  EXPECT_EQ(snippet(text, &phrase, "w001"), "…" + text.substr(705, 154) + "…");
}

}  // namespace
}  // namespace tolvo::search
