#include <gtest/gtest.h>

#include "internal/accounts/token.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

using namespace std::chrono_literals;

const std::string kTok = "sk-ant-oat01-" + std::string(24, 'A');

// A runner that writes the chunks in order and stops when the output refuses one.
TokenRunner chunks(std::vector<std::string> parts, int* taken = nullptr) {
  return [parts = std::move(parts), taken](const Context&, const std::vector<std::string>&,
                                           const std::vector<std::string>&, const TokenOutput& out) -> Status {
    for (const auto& p : parts) {
      if (!out(p)) break;
      if (taken) ++*taken;
    }
    return {};
  };
}

TEST(Token, TakenWholeAndOnlyOnce) {
  int taken = 0;
  auto t = make_token(Context::background(), chunks({"here: " + kTok, "BBBB", " done\n", "more", "sk-ant-oat02-" +
                                                     std::string(30, 'Z') + "\n"}, &taken),
                      nullptr, {"claude"}, {});
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, kTok + "BBBB");
  EXPECT_EQ(taken, 3);  // the output was refused once the token was whole

  auto split = make_token(Context::background(), chunks({"sk-ant-oat01-AAAAAAAAAA\x1b[0mAAAAAAAAAAAAAAA\n"}), nullptr,
                          {"claude"}, {});
  EXPECT_TRUE(split.error().is(ErrNoToken));  // an escape never joins two halves

  auto last = make_token(Context::background(), chunks({"token " + kTok}), nullptr, {"claude"}, {});
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, kTok);
}

TEST(Token, TimeoutOrNothing) {
  TokenRunner waits = [](const Context& ctx, const std::vector<std::string>&, const std::vector<std::string>&,
                         const TokenOutput&) -> Status {
    ctx.wait();
    return {};
  };
  auto t = make_token(Context::background().with_timeout(100ms), waits, nullptr, {"claude"}, {});
  EXPECT_TRUE(t.error().is(ErrTokenTimeout));
  EXPECT_TRUE(make_token(Context::background(), chunks({"bye\n"}), nullptr, {"claude"}, {}).error().is(ErrNoToken));
}

TEST(Token, InATerminalTheCommandStopsOnceTheTokenIsWhole) {
  tolvo::testing::TempDir dir;
  auto script = dir.path() / "setup-token";
  tolvo::testing::write_script(script, "echo \"term=$TERM\"; printf 'Token: " + kTok + "\\n'; sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  auto t = make_token(Context::background().with_timeout(20s), {}, nullptr, {script.string()}, {"PATH=/usr/bin:/bin"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, kTok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  Account a{.provider = "claude", .kind = "login", .home = "/c"};
  EXPECT_EQ(token_env(a, {"ANTHROPIC_API_KEY=x", "PATH=/bin"}, {}),
            (std::vector<std::string>{"PATH=/bin", "CLAUDE_CONFIG_DIR=/c"}));
  EXPECT_EQ(token_argv("/bin/claude"), (std::vector<std::string>{"/bin/claude", "setup-token"}));
}

}  // namespace
}  // namespace tolvo::accounts
