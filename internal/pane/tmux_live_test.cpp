// A real tmux on a private server: the bridge's argument lists against the real program.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/pane/testing.hpp"
#include "internal/pane/tmux.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;
using namespace std::chrono_literals;

namespace {

using pane::testing::PrivateTmux;

}  // namespace

TEST(PaneLive, TypeSendCaptureTail) {
  if (!pane::find_tmux()) GTEST_SKIP() << "no tmux";
  PrivateTmux t;
  auto ctx = Context::background();

  auto before = pane::tail(ctx, {}, "work");
  ASSERT_FALSE(before);
  EXPECT_TRUE(before.error().is(pane::ErrNoTerminal)) << before.error().message();

  auto started = t.tmux({"new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "cat"});
  ASSERT_TRUE(started) << started.error().message();

  // A leading "-" is typed, not read as an option; nothing is entered until Enter.
  ASSERT_TRUE(pane::type(ctx, {}, "work", "-n  hello\tworld"));
  ASSERT_TRUE(tolvo::testing::wait_until(
      [&] {
        auto s = pane::capture(ctx, {}, "work:0.0");
        return s && s->find("-n  hello world") != std::string::npos;
      },
      3s));
  ASSERT_TRUE(pane::send(ctx, {}, "work", "enter"));
  // The terminal echoes the line and cat writes it again once it is entered.
  std::string screen;
  ASSERT_TRUE(tolvo::testing::wait_until(
      [&] {
        auto s = pane::tail(ctx, {}, "work");
        if (s) screen = *s;
        return s && screen.find("-n  hello world\n-n  hello world") != std::string::npos;
      },
      3s))
      << screen;
  EXPECT_FALSE(screen.ends_with("\n"));

  auto missing = pane::capture(ctx, {}, "nosuch:");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(pane::ErrNoTerminal)) << missing.error().message();
  // A pane that does not exist is another failure, passed on as tmux said it.
  auto no_pane = pane::capture(ctx, {}, "work:0.7");
  ASSERT_FALSE(no_pane);
  EXPECT_FALSE(no_pane.error().is(pane::ErrNoTerminal)) << no_pane.error().message();

  tolvo::testing::ScopedEnv env;
  env.set("PATH", "/nonexistent");
  if (!pane::find_tmux()) {
    auto gone = pane::tail(ctx, {}, "work");
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().is(pane::ErrTmuxMissing));
  }
}
