#include "internal/pair/bans.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvo::pair {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Bans::Clock::time_point t = Bans::Clock::time_point{} + 1000h;
  Bans bans{[this] { return t; }};
  // n failures of key, each step after the last; the result of the last one.
  bool fail_n(const std::string& key, int n, Bans::Clock::duration step = 1s) {
    bool got = false;
    for (int i = 0; i < n; ++i) {
      if (i > 0) t += step;
      got = bans.fail(key);
    }
    return got;
  }
};

TEST(Bans, TheEighthFailureBansForTenMinutes) {
  FakeClock c;
  for (int i = 0; i < 7; ++i) {
    EXPECT_FALSE(c.bans.fail("1.2.3.4")) << i;
    EXPECT_FALSE(c.bans.banned("1.2.3.4"));
    c.t += 1s;
  }
  EXPECT_FALSE(c.bans.banned("5.6.7.8"));
  EXPECT_TRUE(c.bans.fail("1.2.3.4"));
  EXPECT_FALSE(c.bans.banned("5.6.7.8")) << "keys are counted apart";
  auto set = c.t;
  c.t = set + 10min - 1ns;
  EXPECT_TRUE(c.bans.banned("1.2.3.4"));
  c.t = set + 10min;
  EXPECT_FALSE(c.bans.banned("1.2.3.4"));
  // Every earlier failure lies 10 minutes back, so the count starts again.
  EXPECT_FALSE(c.bans.fail("1.2.3.4"));
  EXPECT_FALSE(c.bans.banned("1.2.3.4"));
}

TEST(Bans, OnlyFailuresWithinTheWindowCount) {
  struct Case {
    Bans::Clock::duration first_to_eighth;
    bool banned;
  } cases[] = {{7min, true}, {10min - 1ns, true}, {10min, false}, {11min, false}};
  for (const auto& tc : cases) {
    FakeClock c;
    c.bans.fail("k");
    c.t += tc.first_to_eighth - 6s;
    EXPECT_EQ(c.fail_n("k", 7), tc.banned) << tc.first_to_eighth.count();
    EXPECT_EQ(c.bans.banned("k"), tc.banned);
  }
}

TEST(Bans, AFailureDuringABanRenewsIt) {
  FakeClock c;
  ASSERT_TRUE(c.fail_n("k", 8));
  c.t += 5min;
  EXPECT_TRUE(c.bans.fail("k"));
  auto ninth = c.t;
  c.t = ninth + 10min - 1s;
  EXPECT_TRUE(c.bans.banned("k"));
  c.t = ninth + 10min;
  EXPECT_FALSE(c.bans.banned("k"));
}

TEST(Bans, ANewKeyInAFullTableEvictsTheStalestLiveKey) {
  FakeClock c;
  c.fail_n("oldest", 7);
  c.t += 1s;
  c.fail_n("older", 7);
  c.t += 1s;
  for (size_t i = 2; i < Bans::kMaxTracked; ++i) c.bans.fail("key" + std::to_string(i));
  c.t += 1s;
  c.bans.fail("new");
  EXPECT_TRUE(c.bans.fail("older")) << "a key still tracked keeps its count";
  EXPECT_FALSE(c.bans.fail("oldest")) << "the evicted key starts counting again";
  EXPECT_TRUE(c.fail_n("new", 7)) << "the new key is tracked";
}

TEST(Bans, ANewBanInAFullTableEvictsTheBanEndingFirst) {
  FakeClock c;
  for (size_t i = 0; i < Bans::kMaxTracked; ++i) {
    ASSERT_TRUE(c.fail_n("key" + std::to_string(i), 8, 0s));
    c.t += 1ms;
  }
  ASSERT_TRUE(c.fail_n("new", 8, 0s));
  EXPECT_TRUE(c.bans.banned("new"));
  EXPECT_FALSE(c.bans.banned("key0"));
  EXPECT_TRUE(c.bans.banned("key1"));
}

TEST(Bans, AFloodFromOneKeyKeepsCounting) {
  FakeClock c;
  EXPECT_TRUE(c.fail_n("k", 10000, 1ms));
  c.t += 10min;
  EXPECT_FALSE(c.bans.banned("k"));
  EXPECT_FALSE(c.bans.fail("k"));
}

}  // namespace
}  // namespace tolvo::pair
