#pragma once
// This system's layers behind core's interfaces: settings files, the autostart entry, the
// lid-closed wake lock through systemd-inhibit, the battery in /sys, and xdg-open.
#include <filesystem>
#include <memory>
#include <string>

#include "Tolvo_Companion/core/system/system.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::awake {
class Keeper;
}

namespace tolvo::companion::xdg {

// $XDG_CONFIG_HOME/tolvo-companion, else ~/.config/tolvo-companion.
std::string defaults_dir();
// ~/.config/autostart (XDG_CONFIG_HOME first).
std::string autostart_dir();
// The folder of the running program.
std::string self_dir();
std::string self_path();

// One JSON file per domain ("<domain>.json"), written whole and atomically, mode 0600.
class FileDefaults : public Defaults {
 public:
  explicit FileDefaults(std::string dir) : dir_(std::move(dir)) {}
  std::optional<nlohmann::json> get(const std::string& domain, const std::string& key) const override;
  void set(const std::string& domain, const std::string& key, nlohmann::json value) override;
  void remove(const std::string& domain, const std::string& key) override;
  nlohmann::json domain(const std::string& domain) const override;

 private:
  std::string file(const std::string& domain) const;
  void write(const std::string& domain, const nlohmann::json& all);
  std::string dir_;
};

// The autostart entry "tolvo-companion.desktop": enabled when it runs this program and is not
// hidden. The desktop starts it with --login.
class AutostartLogin : public LoginItem {
 public:
  AutostartLogin(std::string dir, std::string program) : dir_(std::move(dir)), program_(std::move(program)) {}
  bool enabled() const override;
  bool enable() override;
  bool disable() override;
  std::string refused() const override;
  std::string file() const { return dir_ + "/tolvo-companion.desktop"; }

 private:
  std::string dir_;
  std::string program_;
};

// True when the program was started by the autostart entry.
bool launched_at_login(int argc, char** argv);

// The battery under a power_supply folder (/sys/class/power_supply): too low when the first
// "Battery" is below 20 % and neither charging nor on a "Mains" supply that is online.
bool battery_too_low(const std::filesystem::path& power_supply);

// Keeps the lid switch, sleep and idle from suspending this computer while held.
class InhibitLidWake : public LidWake {
 public:
  explicit InhibitLidWake(std::filesystem::path power_supply = "/sys/class/power_supply");
  ~InhibitLidWake() override;
  bool engage() override;
  void release() override;
  bool battery_too_low() override { return xdg::battery_too_low(power_supply_); }

 private:
  std::filesystem::path power_supply_;
  std::unique_ptr<awake::Keeper> keeper_;
};

// Opens addresses with xdg-open, its argument passed as one word.
class XdgOpener : public Opener {
 public:
  bool open(const std::string& url) override;

 private:
  TaskGroup children_{std::chrono::seconds(1)};
};

}  // namespace tolvo::companion::xdg
