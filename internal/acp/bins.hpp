#pragma once
// The adapter installer: private, versioned copies of the npm packages that agents start
// through npx, kept at npm's latest version in the background, and the rewrite of an
// npx-based command to run a copy with node.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/acp/packages.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/time.hpp"
#include "lib/log/log.hpp"

namespace tolvo::acp {

using namespace std::chrono_literals;

inline constexpr auto kBinsCheckEvery = 24h;   // an installed package is compared with npm at most this often
inline constexpr auto kBinsRetryAfter = 1h;    // a check of a package starts at most this often
inline constexpr auto kBinsViewWait = 60s;     // npm view
inline constexpr auto kBinsInstallWait = 10min;  // npm install
inline constexpr auto kBinsQuietWait = 5min;   // the longest an install waits for quiet
inline constexpr auto kBinsCacheRescan = 60s;  // npx's cache is scanned for a package at most this often

class Bins {
 public:
  using Npm = std::function<Result<std::string>(const Context&, const std::filesystem::path& dir,
                                                const std::vector<std::string>& args)>;

  // Opens the agents folder: removes leftover ".install-*" folders, loads the copies and
  // "checked.json". Never fails; what cannot be read counts as absent.
  explicit Bins(std::filesystem::path dir);
  // Cancels the running checks (npm's process group is killed) and joins them.
  ~Bins();
  Bins(const Bins&) = delete;
  Bins& operator=(const Bins&) = delete;

  // Hooks, set before the first resolve or warm. log and quiet may stay unset.
  std::shared_ptr<log::Logger> log;
  std::function<bool()> quiet;  // true when an install may start now
  std::function<Result<std::string>(const std::string& program)> look;
  Npm npm;  // unset: run_npm with environ
  std::function<timefmt::Time()> clock;
  std::function<std::string()> npx_cache;  // npm's cache folder, or empty; unset: none
  std::string search_path;  // the bridge's PATH, put after a copy's own bin folder; empty: none
  std::vector<std::string> environ;  // the bridge's environment, npm's base

  struct Resolved {
    std::vector<std::string> command;
    std::vector<std::string> env;
    // "" not npx-based (unchanged), "bin" a private copy, "npx-cache" a copy from npx's cache,
    // "npx" npx-based but unchanged.
    std::string how;
  };
  // What to start for an agent's command and environment entries. Never fails or waits for
  // npm; kicks the background check of an npx-based command's package.
  Resolved resolve(const std::vector<std::string>& command, const std::vector<std::string>& env);
  // Kicks the check of each npx-based command's package that has a copy here or in npx's cache.
  void warm(const std::vector<std::vector<std::string>>& commands);
  // Waits for the checks running now to end (for tests; serve never waits).
  void wait();

 private:
  void load();
  void kick_locked(const std::string& package, bool installed);
  std::optional<BinCopy> in_npx_cache_locked(const std::string& package);
  std::string node_locked();
  void update(const std::string& package);
  void wait_quiet();
  Status install(const std::string& package, const std::string& version);
  void prune(const std::string& package, const std::string& current);
  void note_checked(const std::string& package);
  std::shared_ptr<log::Logger> logger();

  std::filesystem::path dir_;
  Context ctx_;  // ends when the Bins goes
  std::mutex mu_;
  std::map<std::string, BinCopy> have_;
  std::map<std::string, BinCopy> cached_;
  std::map<std::string, timefmt::Time> scanned_;
  std::map<std::string, timefmt::Time> checked_;
  std::map<std::string, timefmt::Time> tried_;
  std::set<std::string> busy_;
  std::string node_;
  TaskGroup tasks_;  // the checks
  // Held from the snapshot of checked_ to its write, so a later snapshot is never overwritten
  // by an earlier one.
  std::mutex write_mu_;
};

// The private copies in the agents folder that carry a valid marker, in folder-name order.
std::vector<BinCopy> read_copies(const std::filesystem::path& dir);

}  // namespace tolvo::acp
