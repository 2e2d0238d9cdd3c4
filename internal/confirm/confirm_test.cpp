#include "internal/confirm/confirm.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvo::confirm {

struct StoreProbe {
  static size_t open(Store& s) {
    std::lock_guard lock(s.mu_);
    return s.items_.size();
  }
};

namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Clock::time_point t = Clock::time_point{} + 1000h;
  Store store{[this] { return t; }};
  std::string issue(std::string_view id, std::string_view op, std::string_view text) {
    auto got = store.issue(id, op, text);
    EXPECT_TRUE(got);
    return got.value_or("");
  }
};

bool mismatch(const Status& s) { return !s && s.error().is(ErrMismatch); }

TEST(Confirm, ATokenIsSpentByItsFirstRedemption) {
  FakeClock c;
  auto token = c.issue("s1", "commit", "fix the build");
  EXPECT_TRUE(c.store.redeem(token, "s1", "commit", "fix the build"));
  EXPECT_TRUE(mismatch(c.store.redeem(token, "s1", "commit", "fix the build")));
}

TEST(Confirm, AnyDifferenceRefusesAndSpendsTheToken) {
  struct Case {
    const char* name;
    bool other_token;
    std::string id, op, text;
  } cases[] = {
      {"text changed by one character", false, "s1", "commit", "fix the buile"},
      {"other scope", false, "s2", "commit", "fix the build"},
      {"other operation", false, "s1", "push", "fix the build"},
      {"operation compared exactly", false, "s1", "Commit", "fix the build"},
      {"another token", true, "s1", "commit", "fix the build"},
  };
  for (const auto& tc : cases) {
    FakeClock c;
    auto token = c.issue("s1", "commit", "fix the build");
    auto other = tc.other_token ? token.substr(0, 63) + (token[63] == '0' ? "1" : "0") : token;
    auto got = c.store.redeem(other, tc.id, tc.op, tc.text);
    EXPECT_TRUE(mismatch(got)) << tc.name;
    if (got) continue;
    EXPECT_EQ(got.error().message(), "confirm mismatch");
    // A refused token is spent; a guess at another token spends nothing.
    auto again = c.store.redeem(token, "s1", "commit", "fix the build");
    EXPECT_EQ(static_cast<bool>(again), tc.other_token) << tc.name;
  }
}

TEST(Confirm, ATokenLivesJustUnderTwoMinutes) {
  struct Case {
    Clock::duration after;
    bool ok;
  } cases[] = {{0s, true}, {kTtl - 1ns, true}, {kTtl, false}, {kTtl + 1h, false}};
  for (const auto& tc : cases) {
    FakeClock c;
    auto token = c.issue("s", "merge", "");
    c.t += tc.after;
    EXPECT_EQ(static_cast<bool>(c.store.redeem(token, "s", "merge", "")), tc.ok) << tc.after.count();
  }
}

TEST(Confirm, AnEmptyTextIsConfirmedByItsOwnSum) {
  FakeClock c;
  auto token = c.issue("s", "resume", "");
  EXPECT_TRUE(c.store.redeem(token, "s", "resume", ""));
  token = c.issue("s", "resume", "");
  EXPECT_TRUE(mismatch(c.store.redeem(token, "s", "resume", " ")));
}

TEST(Confirm, ExpiredTokensStayUntilTheNextIssue) {
  FakeClock c;
  auto old = c.issue("s", "push", "x");
  c.t += kTtl;
  EXPECT_EQ(StoreProbe::open(c.store), 1u);
  c.issue("s", "push", "y");
  EXPECT_EQ(StoreProbe::open(c.store), 1u);
  EXPECT_TRUE(mismatch(c.store.redeem(old, "s", "push", "x")));
}

TEST(Confirm, TokensAreFreshLowerCaseHex) {
  Store store;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto token = store.issue("s", "desk:run", "{}");
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos) << *token;
    seen.insert(*token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tolvo::confirm
