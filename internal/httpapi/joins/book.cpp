// The join book: wake signals, held tokens, the owners' ask throttle and recent joins.
#include "internal/httpapi/joins/joins.hpp"

namespace tolvo::httpapi {

JoinBook::Asked JoinBook::ask(const std::string& id, const std::string& key, Time now) {
  std::lock_guard lock(mu_);
  if (asks_.size() >= kJoinBookMost) {
    std::erase_if(asks_, [](const auto& kv) { return !kv.second.dialog && !kv.second.later; });
  }
  AskState& a = asks_[id];
  bool push = key != a.pushed;
  bool dialog = !a.dialog && key != a.shown;
  if (!push && !dialog) return {};
  std::chrono::nanoseconds every = every_.count() > 0 ? every_ : std::chrono::nanoseconds(kAskEvery);
  if (a.last != Time{} && now - a.last < every) {
    if (a.later) return {};
    a.later = true;
    return {false, false, every - (now - a.last)};
  }
  a.last = now;
  a.later = false;
  if (push) a.pushed = key;
  if (dialog) {
    a.dialog = true;
    a.shown = key;
  }
  return {push, dialog, {}};
}

void JoinBook::fired(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = asks_.find(id); it != asks_.end()) it->second.later = false;
}

void JoinBook::dialog_done(const std::string& id) {
  std::lock_guard lock(mu_);
  if (auto it = asks_.find(id); it != asks_.end()) it->second.dialog = false;
}

void JoinBook::note_joined(JoinedNotice n) {
  std::lock_guard lock(mu_);
  joined_.push_back(std::move(n));
  if (joined_.size() > kJoinedMost) joined_.erase(joined_.begin(), joined_.end() - kJoinedMost);
}

std::vector<JoinedNotice> JoinBook::recent_joins(Time now) {
  std::lock_guard lock(mu_);
  std::vector<JoinedNotice> out;
  for (const auto& n : joined_) {
    if (now - n.at < kJoinedKeep) out.push_back(n);
  }
  return out;
}

void JoinBook::watch(Time now) {
  std::lock_guard lock(mu_);
  watched_ = now;
}

bool JoinBook::companion_watching(Time now) {
  std::lock_guard lock(mu_);
  return watched_ != Time{} && now - watched_ < kCompanionGone;
}

Context JoinBook::wait(const std::string& hash) {
  std::lock_guard lock(mu_);
  if (waits_.size() >= kJoinBookMost) {
    for (auto& [_, signal] : waits_) signal.cancel();
    waits_.clear();
  }
  auto it = waits_.find(hash);
  if (it == waits_.end()) it = waits_.emplace(hash, Context::background().child()).first;
  return it->second;
}

void JoinBook::moved(const std::string& hash) {
  std::lock_guard lock(mu_);
  auto it = waits_.find(hash);
  if (it == waits_.end()) return;
  it->second.cancel();
  waits_.erase(it);
}

void JoinBook::hold(const std::string& hash, const std::string& token) {
  std::lock_guard lock(mu_);
  // Bounded like the other maps; a phone whose token falls out here is readmitted.
  if (keys_.size() >= kJoinBookMost && !keys_.contains(hash)) keys_.clear();
  keys_[hash] = token;
}

JoinBook::Taken JoinBook::take(const std::string& hash) {
  std::lock_guard lock(mu_);
  if (given_.size() >= kJoinBookMost) given_.clear();
  if (auto it = keys_.find(hash); it != keys_.end()) {
    Taken t{std::move(it->second), true};
    keys_.erase(it);
    given_[hash] = true;
    return t;
  }
  auto g = given_.find(hash);
  return {"", g != given_.end() && g->second};
}

void JoinBook::set_every(std::chrono::nanoseconds every) {
  std::lock_guard lock(mu_);
  every_ = every;
}

}  // namespace tolvo::httpapi
