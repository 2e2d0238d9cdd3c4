// Install verifiers and the replacement of a reinstalled phone's record.
#include <algorithm>

#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::pair {

using namespace detail;

bool verifier_shape(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {
bool same_install(std::string_view stored, std::string_view given) {
  return !stored.empty() && stored.size() == given.size() && crypto::constant_time_equal(stored, given);
}
}  // namespace

Status DeviceStore::set_install(const std::string& id, std::string_view verifier) {
  if (!verifier_shape(verifier)) return fail("pair: not an install verifier");
  f_.reload();
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  for (Device& d : f_.devices_) {
    if (d.id != id) continue;
    if (d.trusted) return fail(ErrTrusted);
    if (d.install == verifier) return {};
    std::string old = std::exchange(d.install, std::string(verifier));
    if (Status st = f_.save_devices_locked(); !st) {
      d.install = std::move(old);
      return st;
    }
    return {};
  }
  return fail(ErrNoPhone.message());
}

bool DeviceStore::owner_again(std::string_view verifier) {
  if (!verifier_shape(verifier)) return false;
  f_.reload();
  std::lock_guard lock(f_.mu_);
  return std::any_of(f_.devices_.begin(), f_.devices_.end(), [&](const Device& d) {
    return !d.trusted && d.role == "owner" && same_install(d.install, verifier);
  });
}

Result<Keeper::Replaced> DeviceStore::finish_replace(const std::string& id) {
  f_.reload();
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  const Device* successor = nullptr;
  for (const Device& d : f_.devices_) {
    if (d.id == id) successor = &d;
  }
  if (!successor || successor->replaces.empty() || successor->e2e.empty()) return Replaced{};
  const std::string succ_id = successor->id;
  const std::string replaces = successor->replaces;
  const std::string install = successor->install;

  std::optional<Device> gone;
  std::vector<Device> next;
  for (const Device& d : f_.devices_) {
    if (!gone && d.id == replaces && !d.trusted && d.role != "guest" && same_install(d.install, install)) {
      gone = d;
      continue;
    }
    next.push_back(d);
  }
  Replaced out;
  for (Device& d : next) {
    if (d.id == succ_id) {
      d.replaces.clear();
      if (gone) {
        d.name = gone->name;
        if (d.role != gone->role) {
          d.role = gone->role;
          out.changed.push_back(changed_row(d));
        }
      }
    } else if (gone && !d.trusted && d.replaces == gone->id) {
      d.replaces = succ_id;
    }
  }
  if (detail::has_owner(f_.devices_) && !detail::has_owner(next)) return fail(ErrLastOwner);
  std::vector<Device> old = std::exchange(f_.devices_, std::move(next));
  if (Status st = f_.save_devices_locked(); !st) {
    f_.devices_ = std::move(old);
    return fail(st.error());
  }
  if (!gone) return out;
  for (const Device& d : f_.devices_) {
    if (d.id == succ_id) {
      f_.carry_locked(*gone, d);
      break;
    }
  }
  std::erase_if(f_.cookies_, [&](const auto& e) { return e.second == gone->id; });
  out.key_hash = gone->key_hash;
  return out;
}

}  // namespace tolvo::pair
