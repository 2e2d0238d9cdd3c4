#pragma once
// Failure counts and bans per caller key, against guessing of the pairing key and of direct links.
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace tolvo::pair {

// Counts and bans live in this process's memory only; a restart forgets them.
class Bans {
 public:
  using Clock = std::chrono::system_clock;

  static constexpr auto kFailWindow = std::chrono::minutes(10);
  static constexpr size_t kFailLimit = 8;
  static constexpr auto kBanFor = std::chrono::minutes(10);
  static constexpr size_t kMaxTracked = 4096;

  explicit Bans(std::function<Clock::time_point()> now = [] { return Clock::now(); });

  // Whether the key is banned now; a ban that has ended is forgotten.
  bool banned(const std::string& key);
  // Counts one failure of the key; true when it set or renewed the key's ban.
  bool fail(const std::string& key);

  Bans(const Bans&) = delete;
  Bans& operator=(const Bans&) = delete;

 private:
  void room_locked(Clock::time_point now);

  std::mutex mu_;
  std::function<Clock::time_point()> now_;
  std::unordered_map<std::string, std::vector<Clock::time_point>> fails_;  // oldest first
  std::unordered_map<std::string, Clock::time_point> banned_;              // ban ends
};

}  // namespace tolvo::pair
