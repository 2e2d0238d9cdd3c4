#pragma once
// Messages phones queued for busy threads, kept in "queue.json" across restarts, with each
// thread's pause. The store decides nothing about sending; its callers add, cancel, clear,
// pause, take and put back.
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

namespace tolvo::queue {

using Time = std::chrono::system_clock::time_point;

inline const Error ErrFull = Error::sentinel("queue: full");
inline constexpr size_t kMaxItems = 20;

struct Item {
  std::string id;  // 8 lower-case hex digits, unique within its thread
  std::string text;
  std::string at;  // RFC 3339, UTC, whole seconds
  bool member = false;
  std::string guest;  // the guest's device id, else empty
  bool operator==(const Item&) const = default;
};

struct Entry {
  std::vector<Item> items;  // the first is the next to send
  bool held = false;
};

// What a change did; saved is the failure of writing the file, the change stays in memory.
struct Cancelled {
  bool found = false;
  bool ok = false;
  Status saved;
};
struct Counted {
  size_t count = 0;
  Status saved;
};
struct Popped {
  std::optional<Item> item;
  Status saved;
};

class Store : public json::KeyedStore<Entry> {
 public:
  // Never fails: a missing, unreadable or damaged file gives an empty store; a damaged one
  // (not the JSON this store writes, or far too large) is set aside with a warning on log.
  static std::shared_ptr<Store> open(const std::filesystem::path& dir, log::Logger& log = *log::default_logger());

  // Tests replace the clock before any use.
  std::function<Time()> clock = [] { return std::chrono::system_clock::now(); };

  // Some thread has items and is not held.
  bool waiting();

  // A failed save takes the item out again, so what a caller is told failed is never sent.
  Result<Item> add_as(const std::string& id, const std::string& text, bool member);
  Result<Item> add_guest(const std::string& id, const std::string& text, const std::string& guest);
  // may: absent lets every item go; it runs under the store's lock.
  Cancelled cancel_if(const std::string& id, const std::string& item_id, const std::function<bool(const Item&)>& may);
  Counted clear(const std::string& id);
  Status hold(const std::string& id, bool on);
  // Ignores held: whoever flushes reads the entry first.
  Popped pop(const std::string& id);
  // No limit: a put-back may make 21 items.
  Status unshift(const std::string& id, const Item& item);
  // take: absent moves every item; it runs under the store's lock.
  Counted move(const std::string& from, const std::string& to, const std::function<bool(const Item&)>& take);

 private:
  explicit Store(std::filesystem::path path) : KeyedStore(std::move(path)) {}
  Result<Item> add(const std::string& id, Item item);
  std::string new_id(const Entry& e) const;
  // Stores e under id, or removes it when it has no items and is not held.
  void put_locked(const std::string& id, Entry e);
  Status save_locked();
};

}  // namespace tolvo::queue
