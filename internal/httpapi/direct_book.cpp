// The admission book of direct links.
#include "internal/httpapi/direct_book.hpp"

#include <algorithm>

#include "internal/httpapi/ip.hpp"

namespace tolvo::httpapi {

std::string book_key(std::string_view from) {
  auto ip = parse_ip(from, true);
  if (!ip) return std::string(from);
  Ip plain = ip->unmap();
  if (plain.v4) return std::string(from);
  // A phone's link-local address changes freely on one interface, so the interface is the source.
  if (plain.link_local_v6()) return "fe80::%" + ip->zone;
  return std::string(from);
}

void unknown_wait(const Context& ctx, std::chrono::nanoseconds d) {
  std::ignore = ctx.wait_for(std::chrono::duration_cast<Context::Clock::duration>(d));
}

std::shared_ptr<DirectSlot> DirectBook::victim(const Slots& slots) {
  std::map<std::string, size_t> unproved;
  for (const auto& s : slots) {
    if (!s->proved) ++unproved[s->from];
  }
  std::shared_ptr<DirectSlot> best;
  size_t best_count = 0;
  for (const auto& s : slots) {
    if (s->proved || s->replied) continue;
    size_t n = unproved[s->from];
    if (!best || n > best_count) {
      best = s;
      best_count = n;
    }
  }
  return best;
}

void DirectBook::evict_locked(Slots& slots, const std::shared_ptr<DirectSlot>& v) {
  v->evicted = true;
  if (v->cancel) v->cancel();
  slots.erase(std::find(slots.begin(), slots.end(), v));
}

std::shared_ptr<DirectSlot> DirectBook::take(const std::string& key_hash, const std::string& from,
                                             std::function<void()> cancel) {
  std::string key = book_key(from);
  Clock::time_point t = now();
  std::lock_guard lock(mu_);
  Slots& slots = open_[key_hash];
  size_t proved = 0, unproved_here = 0;
  for (const auto& s : slots) {
    if (s->proved) {
      ++proved;
    } else if (s->from == key) {
      ++unproved_here;
    }
  }
  auto refuse = [&]() -> std::shared_ptr<DirectSlot> {
    if (slots.empty()) open_.erase(key_hash);
    return nullptr;
  };
  if (proved >= kMaxDirect || unproved_here >= kMaxUnprovenFrom) return refuse();
  if (slots.size() >= kEvictAt) {
    std::shared_ptr<DirectSlot> v = victim(slots);
    if (!v) {
      for (const auto& s : slots) {
        if (!s->proved && s->from == key) {
          v = s;
          break;
        }
      }
    }
    if (!v) return refuse();
    evict_locked(slots, v);
    charge_locked(key, t);
  }
  auto slot = std::make_shared<DirectSlot>();
  slot->cancel = std::move(cancel);
  slot->from = key;
  slots.push_back(slot);
  return slot;
}

void DirectBook::reply(const std::string& key_hash, const std::shared_ptr<DirectSlot>& slot) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key_hash);
  if (it == open_.end()) return;
  if (std::find(it->second.begin(), it->second.end(), slot) != it->second.end()) slot->replied = true;
}

void DirectBook::prove(const std::string& key_hash, const std::shared_ptr<DirectSlot>& slot) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key_hash);
  if (it == open_.end()) return;
  Slots& slots = it->second;
  if (std::find(slots.begin(), slots.end(), slot) == slots.end()) return;
  slot->proved = true;
  if (slots.size() <= kMaxDirect) return;
  if (auto v = victim(slots)) evict_locked(slots, v);
}

bool DirectBook::closed_here(const std::shared_ptr<DirectSlot>& slot) {
  std::lock_guard lock(mu_);
  return slot->evicted;
}

void DirectBook::give(const std::string& key_hash, const std::shared_ptr<DirectSlot>& slot) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key_hash);
  if (it == open_.end()) return;
  std::erase(it->second, slot);
  if (it->second.empty()) open_.erase(it);
}

bool DirectBook::churn_refuses(const std::string& from) {
  std::string key = book_key(from);
  Clock::time_point t = now();
  std::lock_guard lock(mu_);
  auto it = quieted_.find(key);
  return it != quieted_.end() && t < it->second;
}

void DirectBook::dropped(const std::string& from) {
  std::string key = book_key(from);
  Clock::time_point t = now();
  std::lock_guard lock(mu_);
  charge_locked(key, t);
}

void DirectBook::charge_locked(const std::string& key, Clock::time_point t) {
  if (auto q = quieted_.find(key); q != quieted_.end()) {
    if (t < q->second) return;
    quieted_.erase(q);
  }
  auto it = counting_.find(key);
  if (it == counting_.end()) {
    if (counting_.size() >= kMaxChurnTracked) make_counting_room_locked(t);
    it = counting_.emplace(key, std::vector<Clock::time_point>{}).first;
  }
  auto& times = it->second;
  std::erase_if(times, [&](Clock::time_point x) { return x <= t - kChurnWindow; });
  times.push_back(t);
  if (times.size() < kChurnLimit) return;
  counting_.erase(it);
  if (quieted_.size() >= kMaxQuietTracked) make_quiet_room_locked(t);
  quieted_[key] = t + kChurnQuiet;
}

void DirectBook::make_counting_room_locked(Clock::time_point t) {
  auto oldest = counting_.end();
  for (auto it = counting_.begin(); it != counting_.end();) {
    Clock::time_point last = it->second.empty() ? Clock::time_point{} : it->second.back();
    if (last <= t - kChurnWindow) {
      it = counting_.erase(it);
      continue;
    }
    if (oldest == counting_.end() || last < oldest->second.back()) oldest = it;
    ++it;
  }
  if (counting_.size() >= kMaxChurnTracked && oldest != counting_.end()) counting_.erase(oldest);
}

void DirectBook::make_quiet_room_locked(Clock::time_point t) {
  auto first = quieted_.end();
  for (auto it = quieted_.begin(); it != quieted_.end();) {
    if (it->second <= t) {
      it = quieted_.erase(it);
      continue;
    }
    if (first == quieted_.end() || it->second < first->second) first = it;
    ++it;
  }
  if (quieted_.size() >= kMaxQuietTracked && first != quieted_.end()) quieted_.erase(first);
}

size_t DirectBook::slots(const std::string& key_hash) {
  std::lock_guard lock(mu_);
  auto it = open_.find(key_hash);
  return it == open_.end() ? 0 : it->second.size();
}

size_t DirectBook::counting_size() {
  std::lock_guard lock(mu_);
  return counting_.size();
}

size_t DirectBook::quieted_size() {
  std::lock_guard lock(mu_);
  return quieted_.size();
}

}  // namespace tolvo::httpapi
