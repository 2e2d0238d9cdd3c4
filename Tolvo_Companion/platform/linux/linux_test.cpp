// This system's layers on temporary folders: settings files, the autostart entry, the battery
// and the lid wake lock through a recording systemd-inhibit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Tolvo_Companion/platform/linux/linux.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::xdg {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvo::testing::FakePrograms;
using tolvo::testing::read_file;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

TEST(FileDefaults, OneFilePerDomainWrittenPrivately) {
  TempDir dir;
  std::string d = (dir.path() / "cfg").string();
  FileDefaults defaults(d);
  EXPECT_EQ(defaults.domain("pelk.companion"), nlohmann::json::object());
  defaults.set("com.plennivox.tolvo.companion", "loginSettled", true);
  defaults.set("com.plennivox.tolvo.companion", "n", 2);
  defaults.set("pelk.companion", "old", "x");
  EXPECT_EQ(defaults.get("com.plennivox.tolvo.companion", "loginSettled"), nlohmann::json(true));
  EXPECT_EQ(defaults.get("pelk.companion", "loginSettled"), std::nullopt);
  auto file = fs::path(d) / "com.plennivox.tolvo.companion.json";
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(nlohmann::json::parse(read_file(file)), (nlohmann::json{{"loginSettled", true}, {"n", 2}}));
  defaults.remove("com.plennivox.tolvo.companion", "n");
  EXPECT_EQ(defaults.domain("com.plennivox.tolvo.companion"), (nlohmann::json{{"loginSettled", true}}));
  // A domain cannot name a file outside the folder; a broken file reads as empty.
  defaults.set("../x", "k", 1);
  EXPECT_FALSE(fs::exists(dir.path() / "x.json"));
  write_file(fs::path(d) / "broken.json", "{not json");
  EXPECT_EQ(defaults.domain("broken"), nlohmann::json::object());
}

TEST(AutostartLogin, EnabledWhenTheEntryRunsThisProgramAndIsNotHidden) {
  TempDir dir;
  std::string d = (dir.path() / "autostart").string();
  AutostartLogin login(d, "/opt/tolvo/tolvo-companion");
  EXPECT_FALSE(login.enabled());
  ASSERT_TRUE(login.enable());
  EXPECT_TRUE(login.enabled());
  EXPECT_NE(read_file(login.file()).find("Exec=/opt/tolvo/tolvo-companion --login\n"), std::string::npos);
  struct Case {
    std::string entry;
    bool enabled;
  } cases[] = {
      {"[Desktop Entry]\nExec=/opt/tolvo/tolvo-companion --login\n", true},
      {"[Desktop Entry]\nExec=/opt/tolvo/tolvo-companion --login\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/opt/tolvo/tolvo-companion --login\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=/elsewhere/tolvo-companion --login\n", false},
      {"[Desktop Entry]\nExec=/opt/tolvo/tolvo-companion-old --login\n", false},
  };
  for (const auto& c : cases) {
    write_file(login.file(), c.entry);
    EXPECT_EQ(login.enabled(), c.enabled) << c.entry;
  }
  ASSERT_TRUE(login.disable());
  EXPECT_FALSE(login.enabled());

  // A folder that cannot be made: the note names it, with nothing of a Mac's login items.
  write_file(dir.path() / "file", "x");
  AutostartLogin blocked((dir.path() / "file" / "autostart").string(), "/opt/tolvo/tolvo-companion");
  EXPECT_FALSE(blocked.enable());
  EXPECT_EQ(blocked.refused(), "Tolvo Companion could not write its autostart entry in " +
                                   (dir.path() / "file" / "autostart").string() +
                                   ". Make that folder writable, then turn this on.");

  std::string a0 = "tolvo-companion", a1 = "--login";
  char* with[] = {a0.data(), a1.data(), nullptr};
  char* without[] = {a0.data(), nullptr};
  EXPECT_TRUE(launched_at_login(2, with));
  EXPECT_FALSE(launched_at_login(1, without));
}

TEST(Battery, TooLowOnlyWhenDischargingBelowTwentyPercent) {
  struct Supply {
    std::string name, type, capacity, status, online;
  };
  struct Case {
    std::string what;
    std::vector<Supply> supplies;
    bool low;
  } cases[] = {
      {"no supplies (a desktop)", {}, false},
      {"19 % discharging", {{"BAT0", "Battery", "19", "Discharging", ""}}, true},
      {"20 % discharging", {{"BAT0", "Battery", "20", "Discharging", ""}}, false},
      {"5 % charging", {{"BAT0", "Battery", "5", "Charging", ""}}, false},
      {"5 % on mains", {{"AC", "Mains", "", "", "1"}, {"BAT0", "Battery", "5", "Discharging", ""}}, false},
      {"5 % mains unplugged", {{"AC", "Mains", "", "", "0"}, {"BAT0", "Battery", "5", "Discharging", ""}}, true},
      {"capacity unreadable counts as 100", {{"BAT0", "Battery", "lots", "Discharging", ""}}, false},
      {"first battery decides", {{"BAT0", "Battery", "50", "Discharging", ""}, {"BAT1", "Battery", "5", "Discharging", ""}}, false},
      {"only a UPS", {{"ups", "UPS", "5", "Discharging", ""}}, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& s : c.supplies) {
      auto p = dir.path() / s.name;
      write_file(p / "type", s.type + "\n");
      if (!s.capacity.empty()) write_file(p / "capacity", s.capacity + "\n");
      if (!s.status.empty()) write_file(p / "status", s.status + "\n");
      if (!s.online.empty()) write_file(p / "online", s.online + "\n");
    }
    EXPECT_EQ(battery_too_low(dir.path()), c.low) << c.what;
  }
  EXPECT_FALSE(battery_too_low("/nonexistent/power_supply"));
}

TEST(InhibitLidWake, HoldsTheLidSwitchLockAndFailsWithoutIt) {
  FakePrograms bin("lidwake");
  const std::string dir = bin.dir().string();
  bin.add("systemd-inhibit", "echo \"$@\" >> " + dir + "/calls\nexec sleep 1000\n");
  bin.put_first();
  {
    InhibitLidWake lid;
    ASSERT_TRUE(lid.engage());
    EXPECT_TRUE(lid.engage());  // one lock only
    EXPECT_EQ(read_file(bin.dir() / "calls"),
              "--what=handle-lid-switch:sleep:idle --who=Tolvo Companion --why=Tolvo Companion stays on while the lid is "
              "closed --mode=block sleep infinity\n");
    lid.release();
    lid.release();
  }
  // A lock refused at once: its child is gone within the short wait.
  bin.add("systemd-inhibit", "exit 1\n");
  InhibitLidWake refused;
  EXPECT_FALSE(refused.engage());
  // No tool at all.
  bin.put_alone();
  std::filesystem::remove(bin.dir() / "systemd-inhibit");
  InhibitLidWake none;
  EXPECT_FALSE(none.engage());
}

}  // namespace
}  // namespace tolvo::companion::xdg
