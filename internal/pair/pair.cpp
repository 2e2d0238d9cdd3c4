#include "internal/pair/pair.hpp"

#include <cctype>

#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace tolvo::pair {

bool key_ok(std::string_view text) {
  if (text.size() < 32 || text.size() % 2 != 0) return false;
  for (char c : text) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Result<std::string> new_key() { return crypto::hex_encode(crypto::random_bytes(32)); }

Result<bool> configured(const std::filesystem::path& dir, std::string_view key_setting) {
  if (!str::trim(key_setting).empty()) return true;
  std::error_code ec;
  auto st = std::filesystem::status(dir / "key", ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return false;
    return failf("pair: look at the key file: {}", ec.message());
  }
  return std::filesystem::is_regular_file(st);
}

Keeper::Keeper() : now_([] { return Clock::now(); }) {}

Identity Keeper::legacy() { return Identity{"legacy", "This Mac", "owner", std::nullopt}; }

Status Keeper::set_key_locked(std::string_view text) {
  text = str::trim(text);
  if (!key_ok(text)) return fail(ErrBadKey);
  key_hex_ = std::string(text);
  key_hash_ = crypto::sha256(key_hex_);
  cookies_.clear();
  return {};
}

Result<std::shared_ptr<Keeper>> Keeper::load(const std::filesystem::path& dir, std::string_view key_setting) {
  std::shared_ptr<Keeper> k(new Keeper());
  std::lock_guard lock(k->mu_);
  if (std::string_view v = str::trim(key_setting); !v.empty()) {
    TRY_STATUS(k->set_key_locked(v));
    k->from_env_ = true;
    return k;
  }
  TRY_STATUS(files::make_dirs(dir));
  k->path_ = dir / "key";
  auto got = TRY(files::read_if_exists(k->path_));
  std::string bytes;
  if (got.has_value()) {
    bytes = *got;
  } else {
    bytes = TRY(new_key()) + "\n";
    TRY_STATUS(files::write_atomic(k->path_, bytes));
  }
  TRY_STATUS(k->set_key_locked(bytes));
  k->file_sum_.note(bytes);
  return k;
}

void Keeper::reload() {
  std::filesystem::path path;
  {
    std::lock_guard lock(mu_);
    if (from_env_ || path_.empty()) return;
    path = path_;
  }
  auto bytes = files::read(path);
  if (!bytes) return;
  std::lock_guard lock(mu_);
  if (file_sum_.changed(*bytes) && set_key_locked(*bytes)) file_sum_.note(*bytes);
}

std::optional<Identity> Keeper::lookup(std::string_view token) {
  auto digest = crypto::sha256(token);
  std::string hex = crypto::hex_encode(crypto::as_text(digest));
  std::lock_guard lock(mu_);
  std::optional<Identity> found;
  if (crypto::constant_time_equal(crypto::as_text(digest), crypto::as_text(key_hash_))) found = legacy();
  for (const Device& d : devices_) {
    if (crypto::constant_time_equal(hex, d.key_hash)) found = Identity{d.id, d.name, d.role, d.guest};
  }
  return found;
}

std::optional<Identity> Keeper::lookup_cookie(std::string_view value) {
  if (value.empty()) return std::nullopt;
  auto digest = crypto::sha256(value);
  std::lock_guard lock(mu_);
  auto it = cookies_.find(digest);
  if (it == cookies_.end()) return std::nullopt;
  if (it->second == "legacy") return legacy();
  for (const Device& d : devices_) {
    if (d.id == it->second) return Identity{d.id, d.name, d.role, d.guest};
  }
  cookies_.erase(it);
  return std::nullopt;
}

Result<std::string> Keeper::issue_for(const std::string& id) {
  std::string value = crypto::hex_encode(crypto::random_bytes(32));
  auto digest = crypto::sha256(value);
  std::lock_guard lock(mu_);
  cookies_[digest] = id;
  return value;
}

std::vector<Device> Keeper::list() const {
  std::lock_guard lock(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const Device& d : devices_) {
    Device p;
    p.id = d.id;
    p.name = d.name;
    p.role = d.role;
    p.created = d.created;
    p.last_seen = d.last_seen;
    p.e2e = d.e2e;
    p.trusted = d.trusted;
    p.replaces = d.replaces;
    p.guest = d.guest;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Device> Keeper::relay_phones() {
  reload();
  std::lock_guard lock(mu_);
  return devices_;
}

std::optional<std::string> Keeper::e2e_for(std::string_view key_hash) {
  reload();
  std::lock_guard lock(mu_);
  for (const Device& d : devices_) {
    if (!d.e2e.empty() && crypto::constant_time_equal(d.key_hash, key_hash)) return d.e2e;
  }
  return std::nullopt;
}

bool Keeper::has_owner() const {
  std::lock_guard lock(mu_);
  for (const Device& d : devices_) {
    if (d.role == "owner") return true;
  }
  return false;
}

std::vector<Device> Keeper::held() const { return {}; }

}  // namespace tolvo::pair
