// Push registrations, kept in the device records.
#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"

namespace tolvo::pair {

using namespace detail;

void detail::set_push_fields(Device& d, const Push& p) {
  d.push_token = p.token;
  d.push_env = p.env;
  d.push_key = p.key;
  d.push_decides = p.decides;
  d.push_action = p.action;
  d.push_activity = p.activity;
}

Push detail::device_push(const Device& d) {
  return Push{d.push_token, d.push_env, d.push_key, d.push_decides, d.push_action, d.push_activity, d.guest};
}

Status PushStore::set_push(const std::string& id, Push push) {
  if (push.token.empty()) push = Push{};
  push.guest.reset();
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  Device* target = nullptr;
  for (Device& d : f_.devices_) {
    if (d.id == id) target = &d;
  }
  if (!target) return fail(ErrNoPhone.message());
  std::vector<Device> old = f_.devices_;
  for (Device& d : f_.devices_) {
    if (&d == target) {
      set_push_fields(d, push);
      continue;
    }
    if (!push.token.empty() && d.push_token == push.token) set_push_fields(d, Push{});
    if (!push.activity.empty() && d.push_activity == push.activity) d.push_activity.clear();
  }
  if (Status st = f_.save_devices_locked(); !st) {
    f_.devices_ = std::move(old);
    return st;
  }
  return {};
}

std::optional<Push> PushStore::push_of(const std::string& id) const {
  std::lock_guard lock(f_.mu_);
  for (const Device& d : f_.devices_) {
    if (d.id == id && !d.push_token.empty()) return device_push(d);
  }
  return std::nullopt;
}

std::vector<Push> PushStore::pushes() const {
  std::lock_guard lock(f_.mu_);
  std::vector<Push> out;
  for (const Device& d : f_.devices_) {
    if (!d.push_token.empty()) out.push_back(device_push(d));
  }
  return out;
}

bool PushStore::drop_push_token(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  std::vector<Device> old = f_.devices_;
  bool changed = false;
  for (Device& d : f_.devices_) {
    if (d.push_token == token) set_push_fields(d, Push{}), changed = true;
    if (d.push_activity == token) d.push_activity.clear(), changed = true;
  }
  if (!changed) return false;
  if (!f_.save_devices_locked()) {
    f_.devices_ = std::move(old);
    return false;
  }
  return true;
}

}  // namespace tolvo::pair
