// A sign-in opened in a real terminal emulator (xterm on the test's X server) reaches the
// tool with the environment the bridge's login route gave.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/accounts/testing/serve_fixture.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AccountsOnServe;
namespace fs = std::filesystem;

TEST_F(AccountsOnServe, SignInLineReachesTheToolThroughTheTerminal) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
  auto xterm = proc::look_path("xterm");
  if (!xterm) {
    if (std::getenv("CI")) FAIL() << "xterm is not installed (scripts/deps installs it)";
    GTEST_SKIP() << "no xterm";
  }
  fs::create_symlink(*xterm, bin_.dir() / "x-terminal-emulator");
  bin_.put_first();
  finish(model->refresh_all(false));
  AccountForm fresh = AccountForm::adopting(*AccountProvider::from("claude"), {});
  fresh.label = "Fresh";
  auto a = finish(model->add(*fresh.draft({}, {}), "", json::object()));
  ASSERT_TRUE(a) << s().note;
  ASSERT_FALSE(a->home.empty());

  finish(model->sign_in(*a));
  EXPECT_FALSE(s().row_note.contains(a->id)) << s().row_note.at(a->id);
  EXPECT_TRUE(s().waiting.contains(a->id));
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return !tolvo::testing::calls(bin_, "claude").empty(); }, 20s))
      << "the stand-in claude never ran";
  auto call = tolvo::testing::calls(bin_, "claude").front();
  EXPECT_EQ(call.args, (std::vector<std::string>{"auth", "login"}));
  EXPECT_EQ(call.env["CLAUDE_CONFIG_DIR"], a->home);
}

}  // namespace
}  // namespace tolvo::companion
