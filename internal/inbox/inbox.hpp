#pragma once
// The inbox state of every thread (pinned, snoozed, settled, read), kept in "inbox.json",
// with the automatic rules: idle threads settle, automatically settled ones come back when
// they run again, merged pull requests settle once, long-gone threads are forgotten.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/base/error.hpp"
#include "lib/json/keyed.hpp"

namespace tolvo::inbox {

using Time = std::chrono::system_clock::time_point;

inline const Error ErrBadTime = Error::sentinel("inbox: snoozeUntil must be RFC3339");

inline constexpr auto kIdleSettle = std::chrono::hours(72);
inline constexpr auto kSeenRefresh = std::chrono::hours(1);
inline constexpr auto kForget = std::chrono::hours(720);

struct Entry {
  bool pinned = false;
  std::string snooze_until = {};
  bool settled = false;
  std::string settled_by = {};  // "you" or "auto"
  std::string read_at = {};
  std::string kept = {};
  std::string seen = {};
  std::string merged = {};
  bool operator==(const Entry&) const = default;
  // Whether a thread with this entry counts as unread.
  bool unread(std::optional<Time> activity, bool running) const;
};

struct Patch {
  std::optional<bool> pin = std::nullopt;
  std::optional<std::string> snooze_until = std::nullopt;
  std::optional<bool> settle = std::nullopt;
  bool read = false;
  bool unread = false;
};

struct Session {
  std::string id;
  bool running = false;
  std::optional<Time> activity;  // none when unknown
};

class Store : public json::KeyedStore<Entry> {
 public:
  // Never fails: a missing, unreadable or damaged file gives an empty store; a damaged one
  // (not the JSON this store writes, or far too large) is set aside with a warning on log.
  static std::shared_ptr<Store> open(const std::filesystem::path& dir, log::Logger& log = *log::default_logger());

  std::function<Time()> clock = [] { return std::chrono::system_clock::now(); };

  // The change stays in memory when the save fails.
  Result<Entry> apply(const std::string& id, const Patch& p);
  // Settles a thread whose pull request was merged; changed false when it had to stay.
  std::pair<Entry, bool> settle_auto(const std::string& id);
  // The ids whose settled state changed, in list order.
  std::vector<std::string> sweep(const std::vector<Session>& listed);

 private:
  explicit Store(std::filesystem::path path) : KeyedStore(std::move(path)) {}
  std::string stamp(Time t) const;
  Status save_locked();
};

}  // namespace tolvo::inbox
