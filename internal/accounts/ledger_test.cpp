#include "internal/accounts/ledger.hpp"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ledger's days follow the local zone; these tests fix it.
class LedgerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TZ", "America/New_York");
    ::tzset();
  }
  void TearDown() override { ::tzset(); }
  // A wall-clock time in New York in winter (or an hour off in summer, still the same day).
  static Time ny(const std::string& local) {
    return *timefmt::parse_rfc3339(local + "-05:00");
  }
  nlohmann::json file() const { return nlohmann::json::parse(testing::read_file(dir_.path() / "usage.json")); }

  testing::ScopedEnv env_;
  testing::TempDir dir_{"tolvo-ledger"};
};

TEST(LedgerBucket, OnlyTheTwoShapes) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {
      {"default:claude", true}, {"default:gemini", true}, {"0123abcd", true},  {"default:Claude", false},
      {"default:", false},      {"default:aider", false}, {"0123ABCD", false}, {"0123abc", false},
      {"0123abcde", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_bucket(c.name), c.ok) << c.name;
}

TEST_F(LedgerTest, InvalidBucketWritesNothing) {
  auto l = Ledger::open(dir_.path().string());
  ASSERT_TRUE(l->add("default:Claude", ny("2026-03-09T12:00:00"), {.turns = 1}));
  EXPECT_FALSE(fs::exists(dir_.path() / "usage.json"));
  EXPECT_FALSE(l->used("default:Claude"));
}

TEST_F(LedgerTest, TurnsAcrossLocalMidnightLandInTwoRowsInOrder) {
  auto l = Ledger::open(dir_.path().string());
  // The later turn first: the rows still come out oldest day first.
  ASSERT_TRUE(l->add("0123abcd", ny("2026-01-10T00:01:00"), {.turns = 1, .tokens = 5}));
  ASSERT_TRUE(l->add("0123abcd", ny("2026-01-09T23:59:00"), {.turns = 1, .tokens = 7}));
  EXPECT_EQ(testing::read_file(dir_.path() / "usage.json"),
            R"({"version":1,"buckets":{"0123abcd":[{"day":"2026-01-09","turns":1,"tokens":7},)"
            R"({"day":"2026-01-10","turns":1,"tokens":5}]}})");
  // 04:30 UTC on the 10th is still the 9th in New York.
  auto days = l->days("0123abcd", *timefmt::parse_rfc3339("2026-01-10T04:30:00Z"), 2);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].day, "2026-01-09");
  EXPECT_EQ(days[0].tokens, 7);
  EXPECT_EQ(days[1].day, "2026-01-08");
  EXPECT_EQ(days[1].turns, 0);
}

TEST_F(LedgerTest, SpendRules) {
  auto l = Ledger::open(dir_.path().string());
  Time at = ny("2026-03-09T10:00:00");
  ASSERT_TRUE(l->add("default:codex", at,
                     {.turns = 1, .took = -5s, .bare = 1, .input = 3, .output = 4, .cached = 2, .tokens = 9}));
  ASSERT_TRUE(l->add("default:codex", at, {.took = 1500ms, .cost_usd = 0, .costed = true}));
  std::string long_text(250, 'x');
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(l->add("default:codex", at,
                       {.turns = 1, .tokens = 1, .limit = LimitHit{.at = at, .text = i == 0 ? long_text : "hit"}}));
  }
  auto d = l->days("default:codex", at, 1)[0];
  EXPECT_EQ(d.turns, 22);
  EXPECT_EQ(d.ms, 1500);  // the negative duration added nothing
  EXPECT_EQ(d.bare, 1);
  EXPECT_EQ(d.tokens, 30);
  EXPECT_TRUE(d.costed);
  ASSERT_EQ(d.limits.size(), 20u);
  EXPECT_EQ(d.limits[0].text, std::string(200, 'x'));
  // A cost of 0 is still a costed day; the file says so without a "costUSD".
  auto row = file()["buckets"]["default:codex"][0];
  EXPECT_EQ(row["costed"], true);
  EXPECT_FALSE(row.contains("costUSD"));
  EXPECT_EQ(row["limits"][1]["at"], "2026-03-09T15:00:00Z");
}

TEST_F(LedgerTest, PrunesEveryBucketAt35Days) {
  auto l = Ledger::open(dir_.path().string());
  ASSERT_TRUE(l->add("default:grok", ny("2026-02-03T12:00:00"), {.turns = 1}));  // D - 34
  ASSERT_TRUE(l->add("aaaaaaaa", ny("2026-02-02T12:00:00"), {.turns = 1}));      // D - 35
  ASSERT_TRUE(l->add("aaaaaaaa", ny("2026-02-03T12:00:00"), {.turns = 1}));
  ASSERT_TRUE(l->add("bbbbbbbb", ny("2026-03-09T12:00:00"), {.turns = 1}));      // D
  auto b = file()["buckets"];
  ASSERT_EQ(b["default:grok"].size(), 1u);
  ASSERT_EQ(b["aaaaaaaa"].size(), 1u);
  EXPECT_EQ(b["aaaaaaaa"][0]["day"], "2026-02-03");
  ASSERT_TRUE(l->add("bbbbbbbb", ny("2026-03-10T12:00:00"), {.turns = 1}));
  b = file()["buckets"];
  EXPECT_FALSE(b.contains("default:grok"));  // its last row went
  EXPECT_FALSE(l->used("aaaaaaaa"));
}

TEST_F(LedgerTest, DaysOfAnEmptyBucketAreSevenZeroRows) {
  auto l = Ledger::open(dir_.path().string());
  auto days = l->days("default:claude", ny("2026-03-01T09:00:00"), 7);
  ASSERT_EQ(days.size(), 7u);
  EXPECT_EQ(days[0], Day{.day = "2026-03-01"});
  EXPECT_EQ(days[6], Day{.day = "2026-02-23"});
  EXPECT_FALSE(l->used("default:claude"));
}

TEST_F(LedgerTest, FailedSaveLeavesMemoryAsItWas) {
  auto l = Ledger::open(dir_.path().string());
  Time at = ny("2026-03-09T10:00:00");
  ASSERT_TRUE(l->add("0123abcd", at, {.turns = 1}));
  auto before = l->days("0123abcd", at, 7);
  // A folder where the file should be: the write cannot rename over it.
  fs::remove(dir_.path() / "usage.json");
  fs::create_directory(dir_.path() / "usage.json");
  EXPECT_FALSE(l->add("0123abcd", at, {.turns = 1}));
  EXPECT_EQ(l->days("0123abcd", at, 7), before);
}

TEST_F(LedgerTest, DamagedFileIsSetAsideAndOtherShapesDropped) {
  testing::write_file(dir_.path() / "usage.json", "{not json");
  auto l = Ledger::open(dir_.path().string());
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (e.path().filename().string().starts_with("usage.json.damaged-")) aside = true;
  EXPECT_TRUE(aside);
  EXPECT_FALSE(fs::exists(dir_.path() / "usage.json"));

  testing::write_file(dir_.path() / "usage.json",
                      R"({"version":7,"buckets":{"XYZ":[{"day":"2026-03-09","turns":1,"tokens":0}],)"
                      R"("default:claude":[{"day":"2026-03-09","turns":2,"tokens":3}]}})");
  l = Ledger::open(dir_.path().string());
  EXPECT_TRUE(l->used("default:claude"));
  ASSERT_TRUE(l->add("default:claude", ny("2026-03-09T10:00:00"), {.turns = 1}));
  auto b = file()["buckets"];
  EXPECT_FALSE(b.contains("XYZ"));
  EXPECT_EQ(b["default:claude"][0]["turns"], 3);
}

TEST_F(LedgerTest, UnsetHitTimesLoadAndSaveBackAsTheyWere) {
  const std::string zero = "0001-01-01T00:00:00Z";
  struct Case {
    std::string hit;  // a limit hit on the day the turn is added to
    Time at;
    std::optional<Time> resets_at;
  } cases[] = {
      {R"({"at":")" + zero + R"(","text":"hit"})", Time{}, std::nullopt},
      {R"({"at":"2026-03-09T15:00:00.5Z","resetsAt":")" + zero + R"("})", ny("2026-03-09T10:00:00.5"), Time{}},
      {R"({"at":")" + zero + R"(","resetsAt":")" + zero + R"("})", Time{}, Time{}},
  };
  for (const auto& c : cases) {
    auto row = [&](int turns) {
      return R"({"version":1,"buckets":{"0123abcd":[{"day":"2026-03-09","turns":)" + std::to_string(turns) +
             R"(,"tokens":0,"limits":[)" + c.hit + "]}]}}";
    };
    testing::write_file(dir_.path() / "usage.json", row(1));
    auto l = Ledger::open(dir_.path().string());
    auto d = l->days("0123abcd", ny("2026-03-09T12:00:00"), 1)[0];
    ASSERT_EQ(d.limits.size(), 1u) << c.hit;
    EXPECT_EQ(d.limits[0].at, c.at) << c.hit;
    EXPECT_EQ(d.limits[0].resets_at, c.resets_at) << c.hit;
    ASSERT_TRUE(l->add("0123abcd", ny("2026-03-09T12:00:00"), {.turns = 1}));
    EXPECT_EQ(testing::read_file(dir_.path() / "usage.json"), row(2));
  }
}

TEST_F(LedgerTest, TwoProcessesAddingAtOnceLoseNone) {
  constexpr int kEach = 40;
  Time at = ny("2026-03-09T10:00:00");
  auto parent = Ledger::open(dir_.path().string());  // opened before the others write
  pid_t kids[2];
  for (pid_t& kid : kids) {
    kid = ::fork();
    ASSERT_GE(kid, 0);
    if (kid == 0) {
      auto l = Ledger::open(dir_.path().string());
      bool ok = true;
      for (int i = 0; i < kEach; ++i) ok = ok && bool(l->add("0123abcd", at, {.turns = 1, .tokens = 2}));
      ::_exit(ok ? 0 : 1);
    }
  }
  for (pid_t kid : kids) {
    int st = 0;
    ASSERT_EQ(::waitpid(kid, &st, 0), kid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // This ledger's own turn lands on top of what the others wrote.
  ASSERT_TRUE(parent->add("0123abcd", at, {.turns = 1, .tokens = 2}));
  auto d = parent->days("0123abcd", at, 1)[0];
  EXPECT_EQ(d.turns, 2 * kEach + 1);
  EXPECT_EQ(d.tokens, 2 * (2 * kEach + 1));
}

TEST(LedgerSum, AddsCountsAndKeepsEveryHit) {
  auto hits = [](int n) { return std::vector<LimitHit>(size_t(n), LimitHit{.text = std::to_string(n)}); };
  Day a{.day = "a", .turns = 1, .ms = -3, .tokens = 2, .cost_usd = 0.5, .limits = hits(3)};
  Day b{.day = "b", .turns = 2, .ms = 10, .tokens = 3, .costed = true, .limits = hits(4)};
  Day s = sum({a, b});
  EXPECT_EQ(s.day, "");
  EXPECT_EQ(s.turns, 3);
  EXPECT_EQ(s.ms, 10);
  EXPECT_DOUBLE_EQ(s.cost_usd, 0.5);
  EXPECT_TRUE(s.costed);
  ASSERT_EQ(s.limits.size(), 7u);
  EXPECT_EQ(s.limits[0].text, "3");
  EXPECT_EQ(s.limits[6].text, "4");
}

}  // namespace
}  // namespace tolvo::accounts
