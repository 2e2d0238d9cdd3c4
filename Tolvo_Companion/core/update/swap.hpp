#pragma once
// Putting a verified staged copy in place of an install folder, and reopening. The scripts are
// constant texts for /bin/sh; paths and pids reach them only through TOLVO_UPDATE_* variables.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::companion {

namespace UpdateSwap {
// Copies staged to <dest>.next, checks the copy against the verified listing once more, then
// renames dest to <dest>.prev and .next to dest and removes .prev; on any failure the previous
// copy is restored and .next removed.
extern const std::string_view replace_script;
// Runs itself again detached, waits up to 120 s for TOLVO_UPDATE_PID, 0.6 s, then up to 15 s
// for processes running from inside the destination; replaces; reopens unless
// TOLVO_UPDATE_DRY; removes the work folder.
extern const std::string_view swap_script;

// HOME, USER, PATH "/usr/bin:/bin" and, when set, the display and session variables a
// reopened window needs; nothing else of this process's environment.
std::vector<std::string> reopen_env();

struct Swap {
  std::filesystem::path staged, work, destination;
  std::string listing_sha256;
  int pid = 0;
  bool dry = false;
};
// Writes both scripts (0700) into the work folder and starts the waiter; false when the
// destination's parent is not writable, a script cannot be written or the first run fails.
bool begin(const Swap& s);
// Runs the replace script at once (180 s); true when the destination now holds the copy.
bool replace_now(const Swap& s);
}  // namespace UpdateSwap

namespace Relaunch {
extern const std::string_view script;
// Starts the detached waiter: /bin/sh -c <script> relaunch <folder> <pid> [<bridge pid>]. It
// waits up to 30 s for pid, then up to 10 s for the bridge, then runs the folder's
// CFBundleExecutable in its place. True when it was started.
bool begin(const std::filesystem::path& folder, int pid, std::optional<int> bridge);
// The arguments begin gives /bin/sh.
std::vector<std::string> argv(const std::filesystem::path& folder, int pid, std::optional<int> bridge);
}  // namespace Relaunch

}  // namespace tolvo::companion
