// The waiters that give up: a pid that never ends.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/update/testing/swapping.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using namespace tolvo::companion::testing;
using tolvo::testing::wait_until;

TEST(UpdateSwap, APidThatNeverEndsLeavesEverythingAfterAbout120s) {
  Swapping s;
  auto app = start({"sleep", "600"});
  s.swap.pid = app.pid();
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(UpdateSwap::begin(s.swap));
  // The waiter gives up: no process of the script is left, nothing replaced, the work stays.
  auto waiter_gone = [&] {
    auto out = proc::run(Context::background(), {.argv = {"pgrep", "-f", (s.work / "swap.sh").string()}});
    return out && out->exit.code == 1;
  };
  ASSERT_TRUE(wait_until(waiter_gone, 200s));
  EXPECT_GE(std::chrono::steady_clock::now() - began, 115s);
  EXPECT_EQ(version_in(s.dest), "0.21.0");
  EXPECT_TRUE(fs::exists(s.work / "staged"));
  EXPECT_EQ(s.ran(), "");
}

TEST(Relaunch, APidThatNeverEndsOpensNothingAfterAbout30s) {
  Swapping s;
  auto app = start({"sleep", "600"});
  ASSERT_TRUE(Relaunch::begin(s.dest, app.pid(), std::nullopt));
  std::this_thread::sleep_for(36s);
  ASSERT_TRUE(app.terminate());
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(s.ran(), "");
}

}  // namespace
}  // namespace tolvo::companion
