#include "internal/pair/desk.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tolvo::pair {
namespace {

using namespace std::chrono_literals;

TEST(Desk, NoncesAreBoundedWhileTheyLive) {
  Desk::Clock::time_point t = Desk::Clock::time_point{} + 1000h;
  Desk desk([&] { return t; });
  std::set<std::string> seen;
  const auto first = t;
  for (size_t i = 0; i < Desk::kNonceMax; ++i) {
    auto n = desk.nonce();
    ASSERT_TRUE(n) << i;
    EXPECT_EQ(n->size(), 64u);
    EXPECT_EQ(n->find_first_not_of("0123456789abcdef"), std::string::npos) << *n;
    seen.insert(*n);
    t += 1s;
  }
  EXPECT_EQ(seen.size(), Desk::kNonceMax);
  t = first + Desk::kConnectTtl - 1ns;
  auto refused = desk.nonce();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrNonces));
  EXPECT_EQ(refused.error().message(), "too many install nonces");
  // The first nonce has lived its 120 s: exactly one more is given.
  t = first + Desk::kConnectTtl;
  EXPECT_TRUE(desk.nonce());
  EXPECT_FALSE(desk.nonce());
}

TEST(Desk, NothingIsEverWaiting) {
  auto desk = new_desk();
  ASSERT_TRUE(desk->nonce());
  EXPECT_FALSE(desk->poll("any"));
  EXPECT_FALSE(desk->claim("1234-5678"));
  EXPECT_FALSE(desk->unclaim("1234-5678"));
  EXPECT_FALSE(desk->complete("1234-5678", "approved", "k"));
  EXPECT_FALSE(desk->resolve("1234-5678", "rejected", ""));
  EXPECT_FALSE(desk->pending());
  EXPECT_EQ(desk->pending_from(), "");
}

}  // namespace
}  // namespace tolvo::pair
