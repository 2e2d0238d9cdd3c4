#include <gtest/gtest.h>

#include "internal/search/fixture.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::search {
namespace {

using namespace std::chrono_literals;
using testing::Transcripts;
using testing::warm_now;

std::vector<std::string> found_ids(const Index& ix, std::string_view query) {
  std::vector<std::string> out;
  for (const auto& s : ix.search(words(query), {.per_session = 3}).sessions) out.push_back(s.session_id);
  return out;
}

TEST(Index, WarmRefusesWhileRunningOrFresh) {
  Transcripts t;
  t.put("a", {{"hello", ""}});
  Index::Clock::time_point now{};
  std::mutex now_mu;
  auto clock = [&] {
    std::lock_guard g(now_mu);
    return now;
  };
  auto advance = [&](auto d) {
    std::lock_guard g(now_mu);
    now += d;
  };
  Index ix(t.readers(), 4, clock);
  EXPECT_EQ(ix.progress().running, false);

  t.gate(true);
  ASSERT_TRUE(ix.warm(Context::background(), {{"a", ""}}, 60s));
  Progress first = ix.progress();
  EXPECT_TRUE(first.running);
  EXPECT_TRUE(first.indexing);
  EXPECT_EQ(first.total, 1);
  EXPECT_FALSE(ix.warm(Context::background(), {{"a", ""}}, -1s));
  t.gate(false);
  ix.wait();
  EXPECT_EQ(ix.progress().done, 1);

  advance(30s);
  EXPECT_FALSE(ix.warm(Context::background(), {{"a", ""}}, 60s));
  advance(31s);
  t.gate(true);
  ASSERT_TRUE(ix.warm(Context::background(), {{"a", ""}}, 60s));
  // Nothing changed: running, but not indexing.
  ASSERT_TRUE(::tolvo::testing::wait_until([&] { return ix.progress().running; }, 5s));
  EXPECT_FALSE(ix.progress().indexing);
  t.gate(false);
  ix.wait();
  EXPECT_EQ(t.read_count("a"), 1);
}

TEST(Index, RereadsOnlyChangedFilesAndRetriesFailuresAfterAChange) {
  Transcripts t;
  t.put("a", {{"alpha one", ""}});
  t.put("b", {{"beta one", ""}});
  t.files["b"].fail = true;
  Index ix(t.readers());
  std::vector<Meta> list = {{"a", ""}, {"b", ""}};
  warm_now(ix, list);
  EXPECT_EQ(found_ids(ix, "alpha"), std::vector<std::string>{"a"});
  EXPECT_TRUE(found_ids(ix, "beta").empty());

  warm_now(ix, list);
  EXPECT_EQ(t.read_count("a"), 1);
  EXPECT_EQ(t.read_count("b"), 1);  // failed, and its file is as it was

  t.put("a", {{"alpha two", ""}}, 2);
  t.put("b", {{"beta two", ""}}, 2);
  warm_now(ix, list);
  EXPECT_EQ(t.read_count("a"), 2);
  EXPECT_EQ(t.read_count("b"), 2);
  EXPECT_EQ(found_ids(ix, "beta two"), std::vector<std::string>{"b"});
  EXPECT_TRUE(found_ids(ix, "alpha one").empty());

  // Read once more, now that its failure is gone.
  warm_now(ix, list);
  EXPECT_EQ(t.read_count("b"), 2);
}

TEST(Index, DropsThreadsThatLeaveOrLoseTheirTranscript) {
  Transcripts t;
  t.put("a", {{"search the logs", ""}, {"search again", ""}, {"search more", ""}});
  t.put("b", {{"seatch", ""}});
  t.put("c", {{"other", ""}});
  t.files["c"].agent = "app";
  Index ix(t.readers());
  warm_now(ix, {{"a", ""}, {"b", ""}, {"c", ""}});
  EXPECT_EQ(found_ids(ix, "other"), std::vector<std::string>{"c"});
  EXPECT_EQ(ix.search(words("serach"), {}).terms, (std::vector<std::string>{"serach", "search"}));

  // "a" leaves the list: its words leave the vocabulary. "c" loses its transcript.
  {
    std::lock_guard g(t.mu);
    t.files.erase("c");
  }
  warm_now(ix, {{"b", ""}, {"c", ""}});
  EXPECT_TRUE(found_ids(ix, "again").empty());
  EXPECT_TRUE(found_ids(ix, "other").empty());
  EXPECT_EQ(found_ids(ix, "serach"), std::vector<std::string>{});
  EXPECT_EQ(ix.search(words("seach"), {}).terms, (std::vector<std::string>{"seach", "seatch"}));

  warm_now(ix, {});
  EXPECT_TRUE(found_ids(ix, "seatch").empty());
}

TEST(Index, AnExpiredRunKeepsWhatItReadAndStillDropsTheLeavers) {
  Transcripts t;
  t.put("a", {{"alpha", ""}});
  t.put("b", {{"beta", ""}});
  Index ix(t.readers());
  warm_now(ix, {{"a", ""}, {"b", ""}});

  Context ended = Context::background().child();
  ended.cancel();
  ASSERT_TRUE(ix.warm(ended, {{"a", ""}}, -1s));
  ix.wait();
  Progress p = ix.progress();
  EXPECT_EQ(p.done, 1);
  EXPECT_EQ(p.total, 1);
  EXPECT_EQ(found_ids(ix, "alpha"), std::vector<std::string>{"a"});
  EXPECT_TRUE(found_ids(ix, "beta").empty());

  // A first run that expires leaves the index unbuilt: the next run still shows indexing.
  Index fresh(t.readers());
  ASSERT_TRUE(fresh.warm(ended, {{"a", ""}}, -1s));
  fresh.wait();
  t.gate(true);
  ASSERT_TRUE(fresh.warm(Context::background(), {{"a", ""}}, -1s));
  EXPECT_TRUE(fresh.progress().indexing);
  t.gate(false);
  fresh.wait();
}

TEST(Index, ReadsNewestFirst) {
  Transcripts t;
  for (auto id : {"empty", "old", "new", "odd", "frac"}) t.put(id, {{"x", ""}});
  Index ix(t.readers(), 1);
  warm_now(ix, {{"empty", ""},
                {"old", "2026-01-01T00:00:00Z"},
                {"odd", "yesterday"},
                {"new", "2026-03-01T00:00:00+01:00"},
                {"frac", "2026-02-01T00:00:00.5Z"}});
  // "yesterday" is no time: it sorts after every "2026-…" text byte by byte.
  EXPECT_EQ(t.order, (std::vector<std::string>{"odd", "new", "frac", "old", "empty"}));
}

}  // namespace
}  // namespace tolvo::search
