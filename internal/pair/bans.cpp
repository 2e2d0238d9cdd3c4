#include "internal/pair/bans.hpp"

#include <algorithm>

namespace tolvo::pair {

Bans::Bans(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

bool Bans::banned(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = banned_.find(key);
  if (it == banned_.end()) return false;
  if (now_() < it->second) return true;
  banned_.erase(it);
  return false;
}

bool Bans::fail(const std::string& key) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  const auto cutoff = now - kFailWindow;
  auto it = fails_.find(key);
  if (it == fails_.end()) {
    if (fails_.size() >= kMaxTracked) room_locked(now);
    it = fails_.emplace(key, std::vector<Clock::time_point>{}).first;
  }
  auto& times = it->second;
  std::erase_if(times, [&](Clock::time_point t) { return !(t > cutoff); });
  times.push_back(now);
  // Only the newest kFailLimit times can decide a ban, so older ones are dropped: a flood from
  // one key cannot grow its list without bound.
  if (times.size() > kFailLimit) times.erase(times.begin(), times.end() - kFailLimit);
  if (times.size() < kFailLimit) return false;
  if (!banned_.contains(key) && banned_.size() >= kMaxTracked) room_locked(now);
  banned_[key] = now + kBanFor;
  return true;
}

void Bans::room_locked(Clock::time_point now) {
  const auto cutoff = now - kFailWindow;
  std::erase_if(fails_, [&](const auto& kv) { return kv.second.empty() || !(kv.second.back() > cutoff); });
  std::erase_if(banned_, [&](const auto& kv) { return !(kv.second > now); });
  // Still full: each call frees one live entry, the one closest to ending anyway.
  if (fails_.size() >= kMaxTracked) {
    auto oldest = fails_.begin();
    for (auto it = fails_.begin(); it != fails_.end(); ++it) {
      if (it->second.back() < oldest->second.back()) oldest = it;
    }
    fails_.erase(oldest);
  }
  if (banned_.size() >= kMaxTracked) {
    auto first = banned_.begin();
    for (auto it = banned_.begin(); it != banned_.end(); ++it) {
      if (it->second < first->second) first = it;
    }
    banned_.erase(first);
  }
}

}  // namespace tolvo::pair
