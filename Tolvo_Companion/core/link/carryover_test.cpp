// Carrying over the older install: the settings' older names, the data folder, the app's
// settings and the login entry.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/link/carryover.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

TEST(Carryover, EnvFallsBackToTheOlderNameWhenEmpty) {
  ScopedEnv env;
  struct Case {
    std::optional<std::string> now, older, want;
  } cases[] = {
      {"/a", "/b", "/a"}, {"", "/b", "/b"}, {std::nullopt, "/b", "/b"}, {"", "", std::nullopt}, {std::nullopt, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    for (auto [name, v] : {std::pair{"TOLVO_DIR", c.now}, std::pair{"PELK_MOBILE_DIR", c.older}}) {
      if (v) env.set(name, *v);
      else env.unset(name);
    }
    EXPECT_EQ(Carryover::env("TOLVO_DIR"), c.want);
  }
  env.unset("TOLVO_COMPANION_BIN");
  env.set("PELK_COMPANION_BIN", "/old/tolvo");
  EXPECT_EQ(Carryover::env("TOLVO_COMPANION_BIN"), "/old/tolvo");
}

TEST(Carryover, TheOlderFolderMovesOnceLeavingALink) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path().string());
  env.unset("TOLVO_DIR");
  env.unset("PELK_MOBILE_DIR");
  const fs::path old = home.path() / ".config" / "pelk-mobile", now = home.path() / ".config" / "tolvo";
  write_file(old / "local.key", "k\n");
  env.set("TOLVO_DIR", (home.path() / "elsewhere").string());
  EXPECT_FALSE(Carryover::move_folder());  // a set data folder moves nothing
  env.unset("TOLVO_DIR");
  EXPECT_TRUE(Carryover::move_folder());
  EXPECT_TRUE(fs::is_symlink(old));
  EXPECT_EQ(tolvo::testing::read_file(now / "local.key"), "k\n");
  EXPECT_FALSE(Carryover::move_folder());  // the link: nothing more

  TempDir both;
  env.set("HOME", both.path().string());
  fs::create_directories(both.path() / ".config" / "pelk-mobile");
  fs::create_directories(both.path() / ".config" / "tolvo");
  EXPECT_FALSE(Carryover::move_folder());
  TempDir file;
  env.set("HOME", file.path().string());
  write_file(file.path() / ".config" / "pelk-mobile", "a file");
  EXPECT_FALSE(Carryover::move_folder());
  EXPECT_FALSE(fs::exists(file.path() / ".config" / "tolvo"));
}

TEST(Carryover, SettingsAndLoginCarryOverOnce) {
  MemoryDefaults d;
  const std::string app = "com.plennivox.tolvo.companion";
  EXPECT_FALSE(Carryover::copy_settings(d, Carryover::old_bundle, app));  // nothing older
  d.set(Carryover::old_bundle, "pelk.appearance", "dark");
  EXPECT_TRUE(Carryover::copy_settings(d, Carryover::old_bundle, app));
  EXPECT_EQ(d.get(app, "pelk.appearance"), nlohmann::json("dark"));
  d.set(Carryover::old_bundle, "pelk.appearance", "light");
  EXPECT_FALSE(Carryover::copy_settings(d, Carryover::old_bundle, app));
  EXPECT_EQ(d.get(app, "pelk.appearance"), nlohmann::json("dark"));

  struct Case {
    bool settled, at_login, enabled, enroll_ok;
    bool registered, settled_after;
    int enrolls;
  } cases[] = {
      {true, true, false, true, false, true, 0},    // settled: nothing
      {false, true, true, true, false, true, 0},    // already enabled: only the flag
      {false, true, false, true, true, true, 1},    // opened by the older entry: register once
      {false, true, false, false, false, false, 1}, // refused: tried again next time
      {false, false, false, true, false, false, 0}, // opened by hand: nothing
  };
  for (const auto& c : cases) {
    MemoryDefaults defaults;
    if (c.settled) defaults.set(app, "loginSettled", true);
    int enrolls = 0;
    bool r = Carryover::carry_login(c.at_login, c.enabled, defaults, app, [&] {
      ++enrolls;
      return c.enroll_ok;
    });
    EXPECT_EQ(r, c.registered);
    EXPECT_EQ(enrolls, c.enrolls);
    EXPECT_EQ(defaults.get(app, "loginSettled") == nlohmann::json(true), c.settled_after);
  }
}

}  // namespace
}  // namespace tolvo::companion
