#pragma once
// The files an owner pinned or hid in a thread's Files view, per thread, in "pins.json" of the
// data folder. Paths are kept exactly as given; the callers have checked them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::filepins {

inline constexpr size_t kPathsCap = 500;     // paths in one list of a thread
inline constexpr size_t kSessionsCap = 200;  // threads kept

// One thread's choices. An absent list is one the file never held.
struct Entry {
  std::optional<std::vector<std::string>> pinned{};
  std::optional<std::vector<std::string>> hidden{};
  std::string at{};  // RFC 3339 to the second, UTC
};

class Store {
 public:
  // Never fails: a missing or unreadable file gives an empty store; a damaged one is set
  // aside with a warning on log.
  static std::shared_ptr<Store> open(const std::filesystem::path& dir, log::Logger& log = *log::default_logger());

  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

  // Copies of the thread's lists; absent for a thread without an entry.
  Entry get(const std::string& id) const;
  // Pins (pin) or hides the path and saves; the change stays in memory when the save fails.
  Status set(const std::string& id, const std::string& path, bool pin);
  // Whether the path is pinned, and whether it is hidden, for the thread.
  std::pair<bool, bool> state(const std::string& id, const std::string& path) const;

  const std::filesystem::path& path() const { return path_; }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  void trim();
  Status save();

  const std::filesystem::path path_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> sessions_;  // [mu_]
};

}  // namespace tolvo::filepins
