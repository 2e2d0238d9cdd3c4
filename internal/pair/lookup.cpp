// Who is calling: tokens, cookies, key hashes, stream names and proofs.
#include <cstdint>
#include <cstring>

#include "internal/pair/labels.hpp"
#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::pair {

using namespace detail;
using detail::PairFiles;

namespace {

// Equal texts, in a time that depends on their length alone: every byte is looked at and no
// branch depends on them. Eight bytes at a time and inline, so checking every phone on each
// call stays cheap next to a library call per phone.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  uint64_t diff = 0;
  size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    diff |= x ^ y;
  }
  for (; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

std::string stream_name(std::string_view key_hash) {
  std::string msg(kStreamLabel);
  msg.append(key_hash);
  return crypto::sha256_hex(msg);
}

std::optional<Identity> DeviceStore::lookup(std::string_view token) {
  Sum digest = sum_of(token);
  std::string hex = crypto::hex_encode(crypto::as_text(digest));
  std::optional<Identity> found;
  bool touch = false;
  {
    std::shared_lock lock(f_.mu_);
    if (crypto::constant_time_equal(crypto::as_text(digest), crypto::as_text(f_.key_hash_))) found = f_.legacy();
    // Every row is compared, so the time taken does not tell where a match sat.
    const Device* match = nullptr;
    for (const Device& d : f_.devices_) {
      if (same_secret(hex, d.key_hash)) match = &d;
    }
    if (match) found = f_.identity_of(*match);
    touch = found && found->id != "legacy" && f_.touch_due_locked(found->id);
  }
  if (touch) {
    std::lock_guard lock(f_.mu_);
    f_.touch_locked(found->id);
  }
  return found;
}

std::optional<Identity> DeviceStore::lookup_cookie(std::string_view value) {
  if (value.empty()) return std::nullopt;
  Sum digest = sum_of(value);
  std::lock_guard lock(f_.mu_);
  auto it = f_.cookies_.find(digest);
  if (it == f_.cookies_.end()) return std::nullopt;
  if (it->second == "legacy") return f_.legacy();
  for (const Device& d : f_.devices_) {
    if (d.id == it->second) {
      Identity id = f_.identity_of(d);
      f_.touch_locked(id.id);
      return id;
    }
  }
  f_.cookies_.erase(it);
  return std::nullopt;
}

Result<std::string> DeviceStore::issue_for(const std::string& id) {
  std::string value = crypto::hex_encode(crypto::random_bytes(32));
  Sum digest = sum_of(value);
  std::lock_guard lock(f_.mu_);
  f_.cookies_[digest] = id;
  return value;
}

std::optional<Identity> DeviceStore::by_key_hash(std::string_view key_hash) const {
  std::lock_guard lock(f_.mu_);
  std::optional<Identity> found;
  for (const Device& d : f_.devices_) {
    if (crypto::constant_time_equal(key_hash, d.key_hash)) found = f_.identity_of(d);
  }
  return found;
}

std::optional<std::string> DeviceStore::key_hash_by_stream(std::string_view name) {
  if (name.size() != 64) return std::nullopt;
  f_.reload();
  std::lock_guard lock(f_.mu_);
  std::optional<std::string> found;
  for (const Device& d : f_.devices_) {
    if (crypto::constant_time_equal(stream_name(d.key_hash), name)) found = d.key_hash;
  }
  return found;
}

std::optional<std::string> DeviceStore::e2e_for(std::string_view key_hash) {
  f_.reload();
  std::lock_guard lock(f_.mu_);
  for (const Device& d : f_.devices_) {
    if (!d.e2e.empty() && crypto::constant_time_equal(d.key_hash, key_hash)) return d.e2e;
  }
  return std::nullopt;
}

Status PairFiles::set_e2e(const std::string& id, const std::string& e2e) {
  std::lock_guard lock(mu_);
  PairFiles::Change change(*this, true);
  for (Device& d : devices_) {
    if (d.id != id) continue;
    if (d.e2e == e2e) return {};
    if (d.trusted) return fail(ErrTrusted);
    std::string old = std::exchange(d.e2e, e2e);
    if (Status st = save_devices_locked(); !st) {
      d.e2e = std::move(old);
      return st;
    }
    return {};
  }
  return fail(ErrNoPhone);
}

std::vector<std::string> DeviceStore::proofs(std::string_view nonce) const {
  std::string msg(kProofLabel);
  msg.append(nonce);
  std::lock_guard lock(f_.mu_);
  std::vector<std::string> out;
  out.reserve(f_.devices_.size());
  for (const Device& d : f_.devices_) out.push_back(crypto::hex_encode(crypto::as_text(crypto::hmac_sha256(d.key_hash, msg))));
  return out;
}

std::vector<Device> DeviceStore::list() const {
  std::lock_guard lock(f_.mu_);
  std::vector<Device> out;
  out.reserve(f_.devices_.size());
  for (const Device& d : f_.devices_) {
    Device p = public_row(d);
    p.replaces = d.replaces;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Device> DeviceStore::relay_phones() {
  f_.reload();
  std::lock_guard lock(f_.mu_);
  return f_.devices_;
}

bool DeviceStore::has_owner() const {
  std::lock_guard lock(f_.mu_);
  return detail::has_owner(f_.devices_);
}

std::vector<Device> HostGrantStore::held() const {
  std::lock_guard lock(f_.mu_);
  std::vector<Device> out;
  for (const Device& d : f_.hosted_.held) out.push_back(public_row(d));
  return out;
}

// Last-seen times are written at most once a minute.
bool PairFiles::touch_due_locked(const std::string& id) const {
  for (const Device& d : devices_) {
    if (d.id != id) continue;
    auto seen = timefmt::parse_rfc3339(d.last_seen);
    return !seen || now_() - *seen >= std::chrono::seconds(60);
  }
  return false;
}

void PairFiles::touch_locked(const std::string& id) {
  if (!touch_due_locked(id)) return;
  Clock::time_point now = now_();
  // Never waits: a request is not held up by another process changing the files.
  PairFiles::Change change(*this, false);
  if (!dev_path_.empty() && !devices_held_) return;
  std::vector<Device> old = devices_;
  std::string text = device_time(now);
  for (Device& d : devices_) {
    if (d.id == id) d.last_seen = text;
  }
  // A failed write leaves the time as it was, for the next use to try again.
  if (!save_devices_locked()) devices_ = std::move(old);
}

}  // namespace tolvo::pair
