#pragma once
// The daily usage ledger "usage.json": per bucket (an account id, or "default:" and a provider)
// and per local calendar day, the turns, time, tokens, cost and limit hits of direct threads.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/time.hpp"
#include "lib/files/files.hpp"

namespace tolvo::accounts {

using timefmt::Time;

struct LimitHit {
  Time at{};
  std::optional<Time> resets_at{};
  std::string text{};
  bool operator==(const LimitHit&) const = default;
};

struct Day {
  std::string day{};  // YYYY-MM-DD in the local zone
  int64_t turns = 0;
  int64_t ms = 0;
  int64_t bare = 0;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cached = 0;
  int64_t tokens = 0;
  double cost_usd = 0;
  bool costed = false;
  std::vector<LimitHit> limits{};  // at most kDayLimits a day
  bool operator==(const Day&) const = default;
};

// What one turn spent; never stored as such.
struct Spend {
  int64_t turns = 0;
  std::chrono::nanoseconds took{0};
  int64_t bare = 0;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cached = 0;
  int64_t tokens = 0;
  double cost_usd = 0;
  bool costed = false;
  std::optional<LimitHit> limit{};
};

inline constexpr size_t kDayLimits = 20;
inline constexpr size_t kLimitText = 200;
inline constexpr int kKeptDays = 34;  // days kept before the newest turn's day

// "default:" and one of kProviders, or an account id of 8 lowercase hexadecimal digits.
bool valid_bucket(std::string_view name);
// The local calendar day of t, moved back by back days ("2026-03-09").
std::string day_key(Time t, int back = 0);
// The totals of the days; every limit hit kept, in order; Day empty.
Day sum(const std::vector<Day>& days);

class Ledger {
 public:
  // Never fails: a missing file is an empty ledger; a malformed one is set aside first.
  static std::shared_ptr<Ledger> open(const std::string& dir);

  // Adds the turn to its day's row of the bucket, drops rows older than kKeptDays and saves.
  // Another process adding to the same file is not lost: the add runs under "usage.json.lock"
  // on what the file holds. An invalid bucket changes nothing and is no failure.
  Status add(const std::string& bucket, Time at, const Spend& s);
  // Exactly n rows, today first; a day without a row is a zero row with its key.
  std::vector<Day> days(const std::string& bucket, Time now, int n) const;
  bool used(const std::string& bucket) const;

  const std::string& dir() const { return dir_; }

 private:
  using Buckets = std::map<std::string, std::vector<Day>>;
  explicit Ledger(std::string dir) : dir_(std::move(dir)) {}
  // Brings memory up to the file when another process changed it; a damaged file is set aside.
  void reload_locked() const;

  std::string dir_{};
  mutable std::mutex mu_;
  mutable std::shared_ptr<const Buckets> buckets_ = std::make_shared<Buckets>();
  mutable files::ChangeSum sum_;
};

inline std::shared_ptr<Ledger> open_ledger(const std::string& dir) { return Ledger::open(dir); }

// The file's text for these buckets (compact, "version" before "buckets").
std::string ledger_text(const std::map<std::string, std::vector<Day>>& buckets);

}  // namespace tolvo::accounts
