#include "internal/acp/usage.hpp"

#include <gtest/gtest.h>

namespace tolvo::acp {
namespace {

using nlohmann::json;

TEST(Usage, TurnTokens) {
  struct Case {
    const char* result;
    Tokens want;
    bool ok;
  };
  auto tk = [](int64_t in, int64_t out, int64_t cr, int64_t cw, int64_t th, int64_t total, double cost = 0,
               bool costed = false) { return Tokens{in, out, cr, cw, th, total, cost, costed}; };
  const Case cases[] = {
      {R"({"usage":{"inputTokens":10,"outputTokens":5}})", tk(10, 5, 0, 0, 0, 15), true},
      {R"({"usage":{}})", tk(0, 0, 0, 0, 0, 0), true},
      {R"({"usage":{"inputTokens":1,"totalTokens":100}})", tk(1, 0, 0, 0, 0, 100), true},
      {R"({"_meta":{"usage":{"cachedReadTokens":4}}})", tk(0, 0, 0, 0, 0, 0), false},
      {R"({"_meta":{"inputTokens":3,"reasoningTokens":2}})", tk(3, 0, 0, 0, 2, 5), true},
      {R"({"_meta":{"usage":{"inputTokens":1,"cacheCreationTokens":2}}})", tk(1, 0, 0, 2, 0, 3), true},
      {R"({"_meta":{"usage":{"costUsdTicks":5000000000}}})", tk(0, 0, 0, 0, 0, 0, 0.5, true), true},
      {R"({"_meta":{"usage":{"costUsdTicks":-1}}})", tk(0, 0, 0, 0, 0, 0), false},
      {R"({"_meta":{"costUsdTicks":5000000000,"inputTokens":1}})", tk(1, 0, 0, 0, 0, 1), true},
      {R"({"usage":{"inputTokens":2.9,"outputTokens":-3,"thoughtTokens":0.4}})", tk(2, 0, 0, 0, 0, 2), true},
      {R"({"usage":{"inputTokens":1e300}})", tk(9007199254740992, 0, 0, 0, 0, 9007199254740992), true},
      {R"({"usage":{"inputTokens":"ten"}})", tk(0, 0, 0, 0, 0, 0), false},
      {R"({"stopReason":"end_turn"})", tk(0, 0, 0, 0, 0, 0), false},
      {"null", tk(0, 0, 0, 0, 0, 0), false},
  };
  for (const auto& c : cases) {
    auto got = turn_tokens(json::parse(c.result));
    EXPECT_EQ(got.tokens, c.want) << c.result;
    EXPECT_EQ(got.ok, c.ok) << c.result;
  }
}

TEST(Usage, JsonLeavesOutZeros) {
  Usage u;
  EXPECT_EQ(usage_json(u).dump(), R"({"turns":0,"last":{},"total":{}})");
  EXPECT_TRUE(u.zero());
  u.total.costed = true;
  EXPECT_FALSE(u.zero());
  u.turns = 2;
  u.last = Tokens{1, 2, 3, 4, 5, 15, 0.25, true};
  u.context_size = 200000;
  EXPECT_EQ(usage_json(u).dump(),
            R"({"turns":2,"last":{"input":1,"output":2,"cachedRead":3,"cachedWrite":4,"thought":5,"total":15,)"
            R"("costUSD":0.25,"costed":true},"total":{"costed":true},"contextSize":200000})");
  auto back = usage_from(json::parse(usage_json(u).dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, u);
}

}  // namespace
}  // namespace tolvo::acp
