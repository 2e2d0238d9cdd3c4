#pragma once
// The per-job folder the supervisor keeps: its lock (held while the job is loaded) and state.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace tolvo::launchd {

struct State {
  pid_t supervisor = 0;
  pid_t pid = 0;   // the running program, 0 while none runs
  pid_t pgid = 0;  // its process group
  std::string state = "waiting";  // "running", "waiting" (to be started again) or "not running"
  std::string path;               // the property list
  std::string program;
  std::vector<std::string> arguments;
  int runs = 0;
  int exit_timeout = 20;  // seconds
  std::string last_exit = "(never exited)";
};

// A label usable as one folder name.
bool valid_label(std::string_view label);
std::filesystem::path job_dir(const std::filesystem::path& state_root, const std::string& label);
// True while a supervisor holds the job's lock.
bool loaded(const std::filesystem::path& dir);
Result<State> read_state(const std::filesystem::path& dir);
Status write_state(const std::filesystem::path& dir, const State& st);

inline std::filesystem::path lock_target(const std::filesystem::path& dir) { return dir / "supervisor"; }

}  // namespace tolvo::launchd
