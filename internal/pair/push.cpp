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

Status Keeper::set_push(const std::string& id, Push push) {
  if (push.token.empty()) push = Push{};
  push.guest.reset();
  std::lock_guard lock(mu_);
  Change change(*this, true);
  Device* target = nullptr;
  for (Device& d : devices_) {
    if (d.id == id) target = &d;
  }
  if (!target) return fail(ErrNoPhone.message());
  std::vector<Device> old = devices_;
  for (Device& d : devices_) {
    if (&d == target) {
      set_push_fields(d, push);
      continue;
    }
    if (!push.token.empty() && d.push_token == push.token) set_push_fields(d, Push{});
    if (!push.activity.empty() && d.push_activity == push.activity) d.push_activity.clear();
  }
  if (Status st = save_devices_locked(); !st) {
    devices_ = std::move(old);
    return st;
  }
  return {};
}

std::optional<Push> Keeper::push_of(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const Device& d : devices_) {
    if (d.id == id && !d.push_token.empty()) return device_push(d);
  }
  return std::nullopt;
}

std::vector<Push> Keeper::pushes() const {
  std::lock_guard lock(mu_);
  std::vector<Push> out;
  for (const Device& d : devices_) {
    if (!d.push_token.empty()) out.push_back(device_push(d));
  }
  return out;
}

bool Keeper::drop_push_token(std::string_view token) {
  if (token.empty()) return false;
  std::lock_guard lock(mu_);
  Change change(*this, true);
  std::vector<Device> old = devices_;
  bool changed = false;
  for (Device& d : devices_) {
    if (d.push_token == token) set_push_fields(d, Push{}), changed = true;
    if (d.push_activity == token) d.push_activity.clear(), changed = true;
  }
  if (!changed) return false;
  if (!save_devices_locked()) {
    devices_ = std::move(old);
    return false;
  }
  return true;
}

}  // namespace tolvo::pair
