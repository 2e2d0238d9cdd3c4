#include "internal/term/term.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/pane/tmux.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::term {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ThreadNames, Rule) {
  EXPECT_EQ(thread_name("0123456789abcdef"), "tolvo-acp-0123456789ab");
  EXPECT_EQ(thread_name("0123456789Abcdef"), "");
  EXPECT_EQ(thread_name("0123456789a"), "");
  EXPECT_TRUE(is_thread_name("tolvo-acp-0123456789ab"));
  EXPECT_FALSE(is_thread_name("tolvo-acp-0123456789a"));
  EXPECT_FALSE(is_thread_name("tolvo-acp-0123456789abc"));
  EXPECT_FALSE(is_thread_name("tolvo-acp-0123456789AB"));
}

TEST(ThreadEnv, FileText) {
  std::string text = thread_env_text({"A=1", "1B=2", "C-D=3", "PWD=/x", "NOEQUALS", "E=it's"}, "/w", "head", "/bin/sh");
  EXPECT_EQ(text, "export A='1'\nexport E='it'\\''s'\nset -- '/w' 'head' '/bin/sh'\n");
}

TEST(ThreadEnv, StaleFilesSwept) {
  testing::TempDir tmp("term-env");
  const fs::path old = tmp.path() / "tolvo-acp-env-1", young = tmp.path() / "tolvo-acp-env-2";
  testing::write_file(old, "x");
  testing::write_file(young, "x");
  fs::create_symlink(old, tmp.path() / "tolvo-acp-env-3");
  fs::last_write_time(old, fs::file_time_type::clock::now() - 61s);
  fs::last_write_time(young, fs::file_time_type::clock::now() - 59s);
  auto path = write_thread_env(tmp.path().string(), {"A=1"}, "/", "h", "/bin/sh");
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "tolvo-acp-env-3"));
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// A real tmux server in a private socket folder.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pane::find_tmux()) GTEST_SKIP() << "no tmux";
    m_.tmp_dir = tmp_.path().string();
    m_.shell = "/bin/sh";
    env_ = proc::current_env();
    env_.push_back("TMUX_TMPDIR=" + sockets_.path().string());
    env_.push_back("SECRET_OF_BRIDGE=1");
    m_.client_env = env_;
  }
  void TearDown() override { std::ignore = m_.run(Context::background(), {"kill-server"}); }  // may be gone

  testing::TempDir tmp_{"term-tmp"}, sockets_{"term-sock"}, work_{"term-work"};
  std::vector<std::string> env_;
  Manager m_;
};

TEST_F(Live, StartListCaptureEnd) {
  auto ctx = Context::background();
  const std::string name = "tolvo-acp-0123456789ab";
  Thread t{name, work_.path().string() + "/./", "Header line", {"THREAD_ONLY=yes"}, "abcdef012345"};
  ASSERT_TRUE(m_.start_thread(ctx, t));
  ASSERT_TRUE(m_.start_thread(ctx, t));  // exists: nothing more
  EXPECT_TRUE(m_.has_thread(ctx, name));
  EXPECT_EQ(m_.threads(ctx, "abcdef012345"), std::vector<std::string>{name});
  EXPECT_TRUE(m_.threads(ctx, "ffffffffffff").empty());
  ASSERT_TRUE(m_.send_key(ctx, name, "enter"));
  std::string screen;
  ASSERT_TRUE(testing::wait_until([&] {
    auto c = m_.capture(ctx, name);
    screen = c ? *c : "";
    return screen.find("Header line") != std::string::npos;
  }, 5s)) << screen;
  // The environment file is gone once the shell read it.
  EXPECT_TRUE(testing::wait_until([&] { return fs::is_empty(tmp_.path()); }, 5s));
  // The server's own environment holds nothing of the thread.
  auto global = m_.run(ctx, {"show-environment", "-g"});
  ASSERT_TRUE(global);
  EXPECT_EQ(global->find("THREAD_ONLY"), std::string::npos);
  EXPECT_TRUE(m_.send_key(ctx, name, "ctrl-z").error().is(ErrTarget));
  ASSERT_TRUE(m_.end_thread(ctx, name));
  EXPECT_FALSE(m_.has_thread(ctx, name));
  EXPECT_TRUE(m_.end_thread(ctx, name).error().is(ErrTarget));
}

TEST_F(Live, FailedStartLeavesNoFile) {
  Manager broken = m_;
  broken.socket = std::string(200, 's');  // too long for a socket path: tmux cannot start
  Thread t{"tolvo-acp-0123456789ab", work_.path().string(), "h", {}, "abcdef012345"};
  EXPECT_FALSE(broken.start_thread(Context::background(), t));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(Live, LegacySessionsAdopted) {
  auto ctx = Context::background();
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "pm-acp-00000000000a", "sleep 30"}));
  ASSERT_TRUE(m_.run(ctx, {"set-option", "-t", "=pm-acp-00000000000a:", "@pm_bridge", "old000000000"}));
  ASSERT_TRUE(m_.run(ctx, {"new-session", "-d", "-s", "pm-acp-00000000000b", "sleep 30"}));
  ASSERT_TRUE(m_.run(ctx, {"set-option", "-t", "=pm-acp-00000000000b:", "@pm_bridge", "other0000000"}));
  EXPECT_EQ(m_.adopt_legacy_threads(ctx, {"old000000000"}, "abcdef012345"), 1);
  EXPECT_EQ(m_.threads(ctx, "abcdef012345"), std::vector<std::string>{"tolvo-acp-00000000000a"});
  EXPECT_EQ(m_.adopt_legacy_threads(ctx, {"old000000000"}, "bad mark"), 0);
}

}  // namespace
}  // namespace tolvo::term
