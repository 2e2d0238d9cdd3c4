#pragma once
// The bridge as the user's launch agent: its label, property list, install, removal, and the
// health and status of the bridge it runs.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::launch {

inline constexpr std::string_view kDefaultLabel = "com.plennivox.tolvo.bridge";
inline constexpr std::string_view kLegacyLabel = "com.pelk.mobile";

// Runs one command (program name and arguments); a failure is a start failure or a
// non-zero exit.
using Runner = std::function<Status(const Context&, const std::string& program, const std::vector<std::string>& args)>;

struct Options {
  std::string home;        // the property list's path is built from it
  std::string executable;  // absolute path of the bridge program launchd starts
  std::string addr;        // the bridge's --addr; also where it is probed and asked for health
  bool awake = false;      // --awake
  std::string label;       // empty: kDefaultLabel
  std::map<std::string, std::string> env;  // the bridge's environment, written into the list
  std::string data_dir;  // the folder chosen with TOLVO_DIR; empty: the default one under home
  std::chrono::milliseconds free_wait{0};  // at up, for the old job and the address; <= 0: 25 s
  Runner run;                              // empty: a child process, output discarded
  // Where no launchctl is installed, its stand-in's job folder and supervisor program; empty:
  // their defaults.
  std::string launchd_state;
  std::string launchd_supervisor;
  // The XDG_CONFIG_HOME setting, under which the stand-in writes systemd's user units; empty:
  // home/.config.
  std::string config_home;

  // home/Library/LaunchAgents/<label>.plist
  std::filesystem::path plist_path() const;
  std::string label_or_default() const { return label.empty() ? std::string(kDefaultLabel) : label; }
  // "gui/<uid>"
  std::string domain() const;
  std::string service_target() const { return domain() + "/" + label_or_default(); }

  Status run_command(const Context& ctx, const std::string& program, const std::vector<std::string>& args) const;
  // Boots out and removes an agent installed under the label's older name.
  Status remove_legacy(const Context& ctx) const;
};

// The default label for "" and the default data folder; else the default label, ".", and the
// folder's mark.
std::string label_for(std::string_view folder);

// Installs and starts the agent.
Status up(const Context& ctx, const Options& o);
// Whether the installed agent also starts at login: under launchd, and where only its
// stand-in answers, when systemd's user manager took the job; not under the supervisor.
bool starts_at_login(const Context& ctx, const Options& o);
// Stops and removes the agent and any agent under its older label.
Status down(const Context& ctx, const Options& o);
// "bridge: %s\ndaemon: %s\ndevices: %d\nreach: lan\n"
Result<std::string> status(const Context& ctx, const Options& o);
// Paired phones plus guests of the data folder: data_dir when set, else the default folder
// under home (or its older place while only that exists).
Result<int> device_count(const std::string& home, const std::string& data_dir);
// True as soon as the bridge at addr reports healthy; false when d passes or ctx ends first.
bool wait_healthy(const Context& ctx, const std::string& addr, std::chrono::milliseconds d);

// Inner steps, exposed for tests.
std::string plist(const Options& o);
std::string xml_text(std::string_view s);
// The older label of a label, or nullopt.
std::optional<std::string> legacy_label(std::string_view label);
// Fails with the "already in use" text when something accepts connections on addr.
Status addr_free(const std::string& addr);
Status wait_free(const Context& ctx, const std::string& addr, std::chrono::steady_clock::time_point deadline);
struct Health {
  std::string daemon;
};
// The bridge's health answer, or nullopt when it is not healthy.
std::optional<Health> get_health(const Context& ctx, const std::string& addr);
// Waits d: true when it passed, false when ctx ended first.
bool pause(const Context& ctx, std::chrono::milliseconds d);

}  // namespace tolvo::launch
