// Adding, removing and re-roling devices.
#include <set>

#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::pair {

using namespace detail;
using detail::PairFiles;

std::string shown_name(std::string_view name) { return clean_device_name(name); }

std::string format_devices(const std::vector<Device>& devices) {
  if (devices.empty()) return "No phones yet.\n";
  std::string out;
  for (const Device& d : devices) {
    out += d.name + "\t" + d.role + "\t" + (d.last_seen.empty() ? d.created : d.last_seen) + "\n";
  }
  return out;
}

Result<Keeper::Added> DeviceStore::add_device(const std::string& name, const std::string& role) {
  if (role != "owner" && role != "member") return fail(ErrBadRole);
  return f_.add(name, role, std::nullopt, false);
}

Result<Keeper::Added> DeviceStore::add_owner_if_none(const std::string& name) {
  return f_.add(name, "owner", std::nullopt, true);
}

Result<Keeper::Added> PairFiles::add(const std::string& name, const std::string& role,
                                  const std::optional<Guest>& limits, bool first_owner) {
  std::string token = TRY(new_key());
  std::string id = random_id(8);
  std::string hash = crypto::sha256_hex(token);
  std::lock_guard lock(mu_);
  std::string now = device_time(now_());
  PairFiles::Change change(*this, true);
  if (first_owner && detail::has_owner(devices_)) return fail(ErrOwnerExists);
  size_t own = 0;
  for (const Device& d : devices_) own += d.trusted ? 0 : 1;
  if (own >= kMaxDevices) return fail("too many phones");
  Device d;
  d.id = id;
  d.name = unique_name(devices_, clean_device_name(name));
  d.role = role;
  d.key_hash = hash;
  d.created = now;
  d.last_seen = now;
  d.guest = limits;
  devices_.push_back(d);
  if (Status st = save_devices_locked(); !st) {
    devices_.pop_back();
    return fail(st.error());
  }
  d.key_hash.clear();
  return Added{std::move(token), std::move(d)};
}

namespace {

using Match = std::function<bool(const Device&)>;

// The first matching row not trusted through the Mac, and whether a trusted one matched.
std::optional<size_t> find_added(const std::vector<Device>& list, const Match& match, bool& trusted) {
  trusted = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (!match(list[i])) continue;
    if (list[i].trusted) {
      trusted = true;
      continue;
    }
    trusted = false;
    return i;
  }
  return std::nullopt;
}

// The id and every row waiting to replace it, directly or through a chain.
std::set<std::string> pending_of(const std::vector<Device>& list, const std::string& id) {
  std::set<std::string> set{id};
  for (bool grew = true; grew;) {
    grew = false;
    for (const Device& d : list) {
      if (!d.trusted && !d.replaces.empty() && set.contains(d.replaces) && !set.contains(d.id)) {
        set.insert(d.id);
        grew = true;
      }
    }
  }
  return set;
}

// The same phone across reinstalls: the root of its replacement chain and what waits on it.
std::set<std::string> unit_of(const std::vector<Device>& list, const std::string& id) {
  std::map<std::string, std::string> replaces;
  for (const Device& d : list) {
    if (!d.trusted) replaces.emplace(d.id, d.replaces);
  }
  std::string cur = id;
  std::set<std::string> met{id};
  for (;;) {
    auto it = replaces.find(cur);
    std::string next = it == replaces.end() ? std::string() : it->second;
    if (!replaces.contains(next) || met.contains(next)) break;
    met.insert(next);
    cur = next;
  }
  return pending_of(list, cur);
}

}  // namespace

Result<std::vector<std::string>> PairFiles::remove(const Match& match,
                                                const std::function<Status(const std::vector<Device>&)>& allow) {
  std::lock_guard lock(mu_);
  PairFiles::Change change(*this, true);
  bool trusted = false;
  auto at = find_added(devices_, match, trusted);
  if (!at) {
    if (trusted) return fail(ErrTrusted);
    if (allow) {
      std::vector<Device> one;
      for (const Device& d : hosted_.held) {
        if (match(d)) {
          one.push_back(d);
          break;
        }
      }
      TRY_STATUS(allow(one));
    }
    return std::vector<std::string>{TRY(remove_held_locked(match))};
  }
  auto pending = pending_of(devices_, devices_[*at].id);
  std::vector<Device> gone{devices_[*at]};
  std::vector<Device> stay;
  for (size_t i = 0; i < devices_.size(); ++i) {
    if (i == *at) continue;
    const Device& d = devices_[i];
    if (!d.trusted && pending.contains(d.id)) {
      gone.push_back(d);
    } else {
      stay.push_back(d);
    }
  }
  if (allow) TRY_STATUS(allow(gone));
  std::vector<Device> old = std::exchange(devices_, std::move(stay));
  if (Status st = save_devices_locked(); !st) {
    devices_ = std::move(old);
    return fail(st.error());
  }
  std::vector<std::string> hashes;
  for (const Device& d : gone) {
    std::erase_if(cookies_, [&](const auto& e) { return e.second == d.id; });
    hashes.push_back(d.key_hash);
  }
  return hashes;
}

Result<std::string> PairFiles::remove_held_locked(const Match& match) {
  for (size_t i = 0; i < hosted_.held.size(); ++i) {
    if (!match(hosted_.held[i])) continue;
    std::vector<Device> kept = hosted_.held;
    std::string hash = kept[i].key_hash;
    kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<Device> old = std::exchange(hosted_.held, std::move(kept));
    if (Status st = save_devices_locked(); !st) {
      hosted_.held = std::move(old);
      return fail(st.error());
    }
    return hash;
  }
  return fail("no phone with that name");
}

Result<std::vector<std::string>> DeviceStore::revoke(std::string_view name) {
  std::string n(str::trim(name));
  if (n.empty()) return fail("name is required");
  return f_.remove([&](const Device& d) { return d.name == n; }, nullptr);
}

Result<std::vector<std::string>> DeviceStore::revoke_id(std::string_view id) {
  std::string i(str::trim(id));
  if (i.empty()) return fail(ErrNoPhone.message());
  return f_.remove([&](const Device& d) { return d.id == i; }, nullptr);
}

Result<std::vector<std::string>> DeviceStore::revoke_as(const std::string& caller, std::string_view id,
                                                   std::string_view name) {
  std::string i(str::trim(id));
  std::string n(str::trim(name));
  Match match;
  if (!i.empty()) {
    match = [i](const Device& d) { return d.id == i; };
  } else if (!n.empty()) {
    match = [n](const Device& d) { return d.name == n; };
  } else {
    return fail("name is required");
  }
  // Runs with f_.mu_ held, on the list as the change re-read it.
  auto allow = [&](const std::vector<Device>& gone) -> Status {
    if (caller != "legacy") {
      const Device* me = nullptr;
      for (const Device& d : f_.devices_) {
        if (d.id == caller) {
          me = &d;
          break;
        }
      }
      if (!me || me->role != "owner") return fail(ErrNotOwner);
    }
    if (!gone.empty() && gone.front().role == "owner" && !unit_of(f_.devices_, caller).contains(gone.front().id)) {
      return fail(ErrOtherOwner);
    }
    return {};
  };
  return f_.remove(match, allow);
}

Result<std::vector<Device>> DeviceStore::make_owner(const std::string& id) {
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  const Device* target = nullptr;
  for (const Device& d : f_.devices_) {
    if (d.id == id && !d.trusted && !guest_row(d)) target = &d;
  }
  if (!target) return fail(ErrNoPhone.message());
  if (is_browser(*target)) return fail(ErrBrowser);
  const Device* const chosen = target;
  std::vector<Device> old = f_.devices_;
  std::vector<Device> changed;
  for (Device& d : f_.devices_) {
    if (d.trusted || guest_row(d)) continue;
    std::string want = &d == chosen ? "owner" : "member";
    if (d.role == want) continue;
    d.role = want;
    changed.push_back(changed_row(d));
  }
  if (changed.empty()) return changed;
  if (Status st = f_.save_devices_locked(); !st) {
    f_.devices_ = std::move(old);
    return fail(st.error());
  }
  return changed;
}

Result<std::vector<Device>> DeviceStore::set_role(const std::string& id, const std::string& role) {
  if (role != "owner" && role != "member") return fail(ErrBadRole);
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  bool trusted = false;
  auto at = find_added(f_.devices_, [&](const Device& d) { return !id.empty() && d.id == id; }, trusted);
  if (!at) return fail(trusted ? ErrTrusted : ErrNoPhone);
  if (f_.devices_[*at].role == "guest") return fail(ErrNoPhone);
  if (role == "owner" && is_browser(f_.devices_[*at])) return fail(ErrBrowser);
  auto unit = unit_of(f_.devices_, id);
  std::vector<Device> old = f_.devices_;
  std::vector<Device> changed;
  for (Device& d : f_.devices_) {
    if (!unit.contains(d.id) || d.trusted || guest_row(d) || d.role == role) continue;
    d.role = role;
    changed.push_back(changed_row(d));
  }
  if (changed.empty()) return changed;
  if (!detail::has_owner(f_.devices_)) {
    f_.devices_ = std::move(old);
    return fail(ErrLastOwner);
  }
  if (Status st = f_.save_devices_locked(); !st) {
    f_.devices_ = std::move(old);
    return fail(st.error());
  }
  return changed;
}

}  // namespace tolvo::pair
