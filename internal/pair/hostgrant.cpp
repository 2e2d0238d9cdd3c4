// Host grants: on a host, a phone's record counts only with a grant sealed by this computer's key.
#include "internal/pair/labels.hpp"
#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::pair {

using namespace detail;
using detail::PairFiles;

namespace {

bool needs_grant(const Device& d) { return !d.trusted && d.role != "owner" && d.role != "guest"; }

std::string_view raw(const std::array<uint8_t, 32>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace

std::string format_held(const std::vector<Device>& held) {
  if (held.empty()) return {};
  std::string out =
      "Held on this computer: no owner here let them in. To let one in, run here: tolvo user reauthorize <name>\n";
  for (const Device& d : held) out += d.name + "\t" + d.role + "\theld\n";
  return out;
}

std::filesystem::path PairFiles::marker_path() const {
  if (dev_path_.empty()) return {};
  return dev_path_.parent_path() / "host.json";
}

bool PairFiles::host_rules_locked() {
  if (hosted_.host) return true;
  std::error_code ec;
  if (auto p = marker_path(); !p.empty() && std::filesystem::exists(p, ec)) hosted_.host = true;
  return hosted_.host;
}

std::string PairFiles::grant_on_locked() const {
  std::string msg(kGrantTagLabel);
  msg.append(raw(key_hash_));
  auto d = crypto::sha256(msg);
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

std::string PairFiles::grant_seal_locked(const Device& d, const HostGrant& g) const {
  std::string msg(kGrantSealLabel);
  msg += g.on + "\n" + d.id + "\n" + d.key_hash + "\n" + d.role + "\n" + g.by + "\n" + g.at;
  return crypto::hex_encode(crypto::as_text(crypto::hmac_sha256(raw(key_hash_), msg)));
}

bool PairFiles::granted_locked(const Device& d) const {
  if (!d.grant || d.grant->on != grant_on_locked() || d.grant->seal.size() != 64) return false;
  return crypto::constant_time_equal(d.grant->seal, grant_seal_locked(d, *d.grant));
}

void PairFiles::seal_locked(Device& d, const std::string& by, const std::string& at) const {
  HostGrant g{grant_on_locked(), by, at, {}};
  g.seal = grant_seal_locked(d, g);
  d.grant = std::make_shared<const HostGrant>(std::move(g));
}

std::vector<Device> PairFiles::hold_locked(std::vector<Device> rows) {
  hosted_.held.clear();
  if (!host_rules_locked()) return rows;
  std::vector<Device> out;
  for (Device& d : rows) {
    if (needs_grant(d) && !granted_locked(d)) {
      hosted_.held.push_back(std::move(d));
    } else {
      out.push_back(std::move(d));
    }
  }
  return out;
}

void PairFiles::grant_new_locked() {
  if (!host_rules_locked()) return;
  std::string at = device_time(now_());
  for (Device& d : devices_) {
    if (needs_grant(d) && !granted_locked(d)) seal_locked(d, "here", at);
  }
}

Status HostGrantStore::set_host() {
  std::lock_guard lock(f_.mu_);
  f_.hosted_.host = true;
  Status st;
  if (auto p = f_.marker_path(); !p.empty()) {
    std::error_code ec;
    if (!std::filesystem::exists(p, ec) || ec) st = write_secret(p, "{\"host\":true}\n");
  }
  f_.devices_sum_ = kUnknownSum;
  f_.checked_.store(f_.kUnchecked);
  f_.reload_devices_locked();
  return st;
}

Status HostGrantStore::note_grant_by(const std::string& id, const std::string& by) {
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  if (!f_.host_rules_locked() || by.empty()) return {};
  for (Device& d : f_.devices_) {
    if (d.id != id || !needs_grant(d) || !f_.granted_locked(d)) continue;
    Device old = d;
    f_.seal_locked(d, by, old.grant->at);
    if (Status st = f_.save_devices_locked(); !st) {
      d = std::move(old);
      return st;
    }
    return {};
  }
  return {};
}

Result<Device> HostGrantStore::reauthorize(std::string_view name_or_id) {
  std::string text(str::trim(name_or_id));
  if (text.empty()) return fail("name is required");
  std::lock_guard lock(f_.mu_);
  PairFiles::Change change(f_, true);
  std::optional<size_t> at;
  for (size_t i = 0; i < f_.hosted_.held.size(); ++i) {
    const Device& d = f_.hosted_.held[i];
    if (d.name != text && d.id != text) continue;
    if (at) return fail("two held phones go by that name: give its id");
    at = i;
  }
  if (!at) return fail("no held phone with that name");
  Device sealed = f_.hosted_.held[*at];
  f_.seal_locked(sealed, "local", device_time(f_.now_()));
  std::vector<Device> old_devices = f_.devices_;
  std::vector<Device> old_held = f_.hosted_.held;
  f_.hosted_.held.erase(f_.hosted_.held.begin() + static_cast<std::ptrdiff_t>(*at));
  f_.devices_.push_back(sealed);
  if (Status st = f_.save_devices_locked(); !st) {
    f_.devices_ = std::move(old_devices);
    f_.hosted_.held = std::move(old_held);
    return fail(st.error());
  }
  return public_row(sealed);
}

}  // namespace tolvo::pair
