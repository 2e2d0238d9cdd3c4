#pragma once
// Sign-in lines opened in the desktop's terminal emulator: "x-terminal-emulator -e sh -c
// '<line>; exec $SHELL'", so the window stays open once the sign-in ends.
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/tasks.hpp"

namespace tolvo::companion {

class TerminalWindows {
 public:
  // How long an emulator that fails to start gets to say so with its exit.
  static constexpr auto kSettle = std::chrono::milliseconds(1500);

  TerminalWindows();
  // Stops watching: windows still open stay open for the user.
  ~TerminalWindows();
  TerminalWindows(const TerminalWindows&) = delete;
  TerminalWindows& operator=(const TerminalWindows&) = delete;

  // Opens line (already checked) in a new window; an error text for the user, or none once the
  // window stands. Blocks up to kSettle: never call it on the UI thread.
  std::optional<std::string> run(const std::string& line);
  // Ends the windows this object opened that are still open.
  void close_all();

  // The emulator's arguments for a line.
  static std::vector<std::string> argv(const std::string& line);

 private:
  void reap();
  std::mutex mu_;
  std::vector<int> open_;  // [mu_] emulator pids not yet reaped
  std::atomic<bool> stopping_{false};
  TaskGroup reaper_;
};

}  // namespace tolvo::companion
