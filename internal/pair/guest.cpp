// Guests: their limits, their sessions and their end.
#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::pair {

using namespace detail;

namespace {
constexpr size_t kMaxScope = 64;
constexpr size_t kMaxStarted = 64;
constexpr size_t kMaxIdBytes = 128;
}  // namespace

Status Guest::check(Clock::time_point now) const {
  if (mode != "watch" && mode != "reply") return fail("a guest watches or replies");
  if (ends == Clock::time_point{} || ends <= now) return fail("a guest needs an end date in the future");
  if (projects.empty() && sessions.empty()) return fail("a guest needs a project or a session");
  if (projects.size() > kMaxScope || sessions.size() > kMaxScope) {
    return fail("a guest names too many projects or sessions");
  }
  for (const auto* list : {&projects, &sessions}) {
    for (const std::string& id : *list) {
      if (str::trim(id).empty() || id.size() > kMaxIdBytes) return fail("a guest's project and session ids must be set");
    }
  }
  return {};
}

bool guest_replies_on(std::string_view setting) { return setting == "1"; }

Result<Keeper::Added> GuestStore::add_guest(const std::string& name, Guest limits) {
  Clock::time_point now;
  {
    std::lock_guard lock(f_.mu_);
    now = f_.now_();
  }
  TRY_STATUS(limits.check(now));
  return f_.add(name, "guest", std::move(limits), false);
}

Result<Device> GuestStore::extend_guest(const std::string& id, Clock::time_point ends) {
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  Device* d = nullptr;
  for (Device& row : f_.devices_) {
    if (row.id == id && !row.trusted) {
      d = &row;
      break;
    }
  }
  if (!d) return fail(ErrNoPhone.message());
  if (d->role != "guest" || !d->guest) return fail(ErrNotGuest);
  Guest next = *d->guest;
  next.ends = ends;
  TRY_STATUS(next.check(f_.now_()));
  std::optional<Guest> old = std::exchange(d->guest, std::move(next));
  if (Status st = f_.save_devices_locked(); !st) {
    d->guest = std::move(old);
    return fail(st.error());
  }
  Device out = *d;
  out.key_hash.clear();
  out.install.clear();
  out.replaces.clear();
  out.push_token.clear();
  out.push_env.clear();
  out.push_key.clear();
  out.push_activity.clear();
  out.push_decides = out.push_action = false;
  return out;
}

Status GuestStore::note_started(const std::string& id, std::string_view session) {
  if (str::trim(session).empty() || session.size() > kMaxIdBytes) return fail("no session to record");
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  for (Device& d : f_.devices_) {
    if (d.id != id || d.trusted) continue;
    if (d.role != "guest") return fail(ErrNotGuest);
    std::vector<std::string> next = d.started;
    next.emplace_back(session);
    if (next.size() > kMaxStarted) next.erase(next.begin(), next.end() - kMaxStarted);
    std::vector<std::string> old = std::exchange(d.started, std::move(next));
    if (Status st = f_.save_devices_locked(); !st) {
      d.started = std::move(old);
      return st;
    }
    return {};
  }
  return fail(ErrNoPhone.message());
}

bool GuestStore::guest_started(std::string_view session) const {
  if (session.empty()) return false;
  std::lock_guard lock(f_.mu_);
  for (const Device& d : f_.devices_) {
    if (!guest_row(d)) continue;
    for (const std::string& s : d.started) {
      if (s == session) return true;
    }
  }
  return false;
}

Result<std::vector<std::string>> GuestStore::end_guests(Clock::time_point now) {
  f_.reload();
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  std::vector<Device> kept;
  std::vector<std::string> hashes;
  for (const Device& d : f_.devices_) {
    if (guest_row(d) && (!d.guest || d.guest->ended(now))) {
      hashes.push_back(d.key_hash);
    } else {
      kept.push_back(d);
    }
  }
  if (hashes.empty()) return hashes;
  std::vector<Device> old = std::exchange(f_.devices_, std::move(kept));
  if (Status st = f_.save_devices_locked(); !st) {
    f_.devices_ = std::move(old);
    return fail(st.error());
  }
  f_.drop_unknown_cookies_locked();
  return hashes;
}

}  // namespace tolvo::pair
