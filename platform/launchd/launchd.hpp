#pragma once
// A stand-in for launchd on systems without it: property lists and the launchctl commands
// bootstrap, bootout and print. A job goes to systemd's user manager where that answers (a
// user unit, so it starts at login), else to a per-job supervisor program (tolvo-launchd).
#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::launchd {

namespace fs = std::filesystem;

// The keys of a launch agent's property list that the stand-in honours.
struct Plist {
  std::string label;
  std::string program;                          // "Program"; empty means ProgramArguments[0]
  std::vector<std::string> program_arguments;   // "ProgramArguments"
  std::vector<std::pair<std::string, std::string>> environment;  // "EnvironmentVariables"
  bool run_at_load = false;
  bool keep_alive = false;
  int throttle_interval = 10;  // seconds between two starts of the program, at least
  int exit_timeout = 20;       // "ExitTimeOut": seconds from SIGTERM to SIGKILL at a stop
  std::string standard_out_path;
  std::string standard_error_path;
  std::string working_directory;

  // The program to execute: Program, else the first argument.
  std::string executable() const { return program.empty() && !program_arguments.empty() ? program_arguments[0] : program; }
  // The program's arguments as it gets them, the program to execute first.
  std::vector<std::string> argv() const {
    std::vector<std::string> a = program_arguments;
    if (a.empty()) a.push_back(program);
    else if (!program.empty()) a[0] = program;
    return a;
  }
  // The program runs as soon as the job is loaded.
  bool starts_at_load() const { return run_at_load || keep_alive; }
};

// Reads the XML form of a property list whose root is a dictionary.
Result<Plist> parse_plist(std::string_view xml);
Result<Plist> read_plist(const fs::path& path);
// Any property list whose root is a dictionary, as JSON: dict an object, array an array,
// true and false booleans, integer a number, every other scalar its text.
Result<nlohmann::json> parse_plist_dictionary(std::string_view xml);

// Where the stand-in keeps its jobs and which supervisor it starts for each; the caller
// fills it (settings() gives the defaults).
struct Settings {
  fs::path state_root;  // the supervisors' pid, state and lock, one folder per job
  fs::path supervisor;  // the supervisor program
  fs::path unit_dir;    // where the user manager's units are written
};
// state_root and supervisor as given, or for an empty one its default: .local/state/tolvo-launchd
// in the account's home folder (home when the user database has none), and "tolvo-launchd"
// beside this program. unit_dir is "systemd/user" in config_home (the XDG_CONFIG_HOME setting),
// or in home's ".config" when config_home is empty or relative.
Settings settings(const std::string& state_root, const std::string& supervisor, const std::string& home,
                  const std::string& config_home = "");

// True when systemd's user manager answers `systemctl --user` for this user: loaded jobs then
// become user units, which start at login.
bool user_manager(const Context& ctx);
// True when the job of label is such a unit, of a manager that answers.
bool at_login(const Context& ctx, const Settings& settings, const std::string& label);

// Runs one launchctl command ("bootstrap gui/<uid> <plist>", "bootout gui/<uid>/<label>",
// "print gui/<uid>/<label>") and returns its exit status, writing what launchctl prints.
int launchctl(const Context& ctx, const Settings& settings, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err);

// The supervisor's body (tolvo-launchd's main): loads the job in state_dir, reports "ok" or a
// failure line on ready_fd (when >= 0), then runs the program until SIGTERM or SIGINT. environ
// is the supervisor's own environment ("NAME=value"); only TMPDIR and XDG_RUNTIME_DIR of it
// reach the job.
int supervise(const fs::path& state_dir, const fs::path& plist_path, int ready_fd,
              const std::vector<std::string>& environ);


}  // namespace tolvo::launchd
