// The swap and relaunch scripts, run by the real /bin/sh on folders of this run.
#include "Tolvo_Companion/core/update/swap.hpp"

#include <gtest/gtest.h>

#include <set>

#include "Tolvo_Companion/core/update/testing/swapping.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tolvo::companion::testing;
using tolvo::testing::wait_until;

TEST(UpdateSwap, ReplaceChecksTheCopyOnceMoreBeforeTheRenames) {
  {
    Swapping s;
    s.swap.pid = ::getpid();
    ASSERT_TRUE(UpdateSwap::replace_now(s.swap));
    EXPECT_EQ(version_in(s.dest), "0.22.0");
    EXPECT_FALSE(s.leftovers());
    EXPECT_TRUE(fs::exists(s.work / "replace.sh"));
    EXPECT_EQ(fs::status(s.work / "replace.sh").permissions() & fs::perms::all, fs::perms(0700));
  }
  struct Case {
    std::string what;
    std::function<void(Swapping&)> between_verify_and_replace;
  };
  const Case refused[] = {
      {"a file changed", [](Swapping& s) { std::ofstream(s.work / "staged/share/notes.txt") << "changed"; }},
      {"a file added", [](Swapping& s) { std::ofstream(s.work / "staged/share/added") << "x"; }},
      {"a file removed", [](Swapping& s) { fs::remove(s.work / "staged/share/notes.txt"); }},
      {"the listing changed",
       [](Swapping& s) { std::ofstream(s.work / "staged/FILES", std::ios::app) << ""; s.swap.listing_sha256 = std::string(64, '0'); }},
      {"a link added", [](Swapping& s) { fs::create_symlink("/etc", s.work / "staged/share/link"); }},
  };
  for (const auto& c : refused) {
    Swapping s;
    s.swap.pid = ::getpid();
    c.between_verify_and_replace(s);
    EXPECT_FALSE(UpdateSwap::replace_now(s.swap)) << c.what;
    EXPECT_EQ(version_in(s.dest), "0.21.0") << c.what;
    EXPECT_FALSE(s.leftovers()) << c.what;
  }
  {
    Swapping s;  // nothing installed yet: moved into place without a .prev
    s.swap.pid = ::getpid();
    fs::remove_all(s.dest);
    ASSERT_TRUE(UpdateSwap::replace_now(s.swap));
    EXPECT_EQ(version_in(s.dest), "0.22.0");
    EXPECT_FALSE(s.leftovers());
  }
  {
    Swapping s;  // a path with a quote, a blank and a $ reaches the script unchanged
    const fs::path odd = s.dir.path() / "it's a $HOME" / "tolvo-companion";
    fs::create_directories(odd.parent_path());
    fs::rename(s.dest, odd);
    s.swap.destination = odd;
    s.swap.pid = ::getpid();
    ASSERT_TRUE(UpdateSwap::replace_now(s.swap));
    EXPECT_EQ(version_in(odd), "0.22.0");
  }
}

TEST(UpdateSwap, WaitsForThePidAndWhatRunsInsideThenSwapsAndReopens) {
  for (bool dry : {true, false}) {
    Swapping s;
    // A helper running from inside the install folder, as the bridge does, for 3 s.
    fs::copy_file("/bin/sleep", s.dest / "helper");
    auto app = start({"sleep", "600"});
    auto helper = start({(s.dest / "helper").string(), "5"});
    s.swap.pid = app.pid();
    s.swap.dry = dry;
    ASSERT_TRUE(UpdateSwap::begin(s.swap));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(version_in(s.dest), "0.21.0");  // the app still runs
    ASSERT_TRUE(app.terminate());
    // Not before the helper has ended.
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(helper.running());
    EXPECT_EQ(version_in(s.dest), "0.21.0");
    ASSERT_TRUE(helper.wait());
    ASSERT_TRUE(wait_until([&] { return !fs::exists(s.work); }, 60s)) << "dry " << dry;
    EXPECT_EQ(version_in(s.dest), "0.22.0");
    EXPECT_FALSE(s.leftovers());
    if (dry) {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(s.ran(), "");
    } else {
      ASSERT_TRUE(wait_until([&] { return !s.ran().empty(); }, 20s));
      EXPECT_TRUE(s.ran().starts_with("0.22.0\n"));
      EXPECT_EQ(s.ran().find("TOLVO_UPDATE_"), std::string::npos) << s.ran();
    }
  }
  Swapping s;  // a destination whose folder cannot take the renames is refused, nothing written
  s.swap.destination = "relative/tolvo-companion";
  s.swap.pid = ::getpid();
  EXPECT_FALSE(UpdateSwap::begin(s.swap));
  EXPECT_FALSE(fs::exists(s.work / "swap.sh"));
}

TEST(Relaunch, ArgumentsAndEnvironment) {
  auto five = Relaunch::argv("/opt/t", 12, std::nullopt);
  ASSERT_EQ(five.size(), 6u);  // /bin/sh and five
  EXPECT_EQ(std::vector<std::string>(five.begin() + 1, five.end()),
            (std::vector<std::string>{"-c", std::string(Relaunch::script), "relaunch", "/opt/t", "12"}));
  auto six = Relaunch::argv("/opt/t", 12, 34);
  ASSERT_EQ(six.size(), 7u);
  EXPECT_EQ(six.back(), "34");

  ::setenv("DISPLAY", ":77", 1);
  ::setenv("TOLVO_SECRET_FOR_TEST", "x", 1);
  auto env = UpdateSwap::reopen_env();
  ::unsetenv("TOLVO_SECRET_FOR_TEST");
  std::set<std::string> names;
  for (auto& e : env) names.insert(e.substr(0, e.find('=')));
  EXPECT_TRUE(names.contains("HOME") && names.contains("PATH") && names.contains("DISPLAY"));
  std::set<std::string> allowed{"HOME", "USER", "PATH", "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR",
                                "DBUS_SESSION_BUS_ADDRESS", "TOLVO_DIR", "TOLVO_TEST_PORT", "TOLVO_TEST_CA",
                                "XDG_CONFIG_HOME", "XDG_DATA_HOME"};
  for (auto& n : names) EXPECT_TRUE(allowed.contains(n)) << n;
  EXPECT_NE(std::find(env.begin(), env.end(), "PATH=/usr/bin:/bin"), env.end());
}

TEST(Relaunch, OneReopenAfterThePidThenTheBridge) {
  Swapping s;
  auto app = start({"sleep", "600"});
  auto bridge = start({"sleep", "600"});
  ASSERT_TRUE(Relaunch::begin(s.dest, app.pid(), bridge.pid()));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(app.terminate());
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(s.ran(), "");  // the bridge still runs
  ASSERT_TRUE(bridge.terminate());
  ASSERT_TRUE(wait_until([&] { return !s.ran().empty(); }, 20s));
  std::this_thread::sleep_for(1s);
  auto ran = s.ran();
  EXPECT_TRUE(ran.starts_with("0.21.0\n"));
  EXPECT_EQ(ran.find("0.21.0", 1), std::string::npos) << "opened twice";
  EXPECT_NE(ran.find("PATH=/usr/bin:/bin\n"), std::string::npos);

  // A bridge that never ends holds the reopen at most about 10 s.
  Swapping t;
  auto app2 = start({"sleep", "600"});
  auto stuck = start({"sleep", "600"});
  ASSERT_TRUE(Relaunch::begin(t.dest, app2.pid(), stuck.pid()));
  ASSERT_TRUE(app2.terminate());
  auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(wait_until([&] { return !t.ran().empty(); }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - ended, 8s);
}

}  // namespace
}  // namespace tolvo::companion
