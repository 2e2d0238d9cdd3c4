// Invites and invites.json: minting, the sweep, the shared file and the handshake counts.
#include "internal/pair/pair.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/log/log.hpp"

namespace tolvo::pair {

using namespace detail;
using detail::PairFiles;

namespace {

constexpr auto kQrTtl = std::chrono::minutes(10);
constexpr auto kLinkTtl = std::chrono::hours(24);
constexpr size_t kMaxInvites = 64;
constexpr auto kAskTtl = std::chrono::minutes(10);
constexpr auto kEndedKeep = std::chrono::hours(1);
constexpr int64_t kMaxFails = 3;
constexpr int64_t kMaxShakes = 10;

bool psk_ok(std::string_view psk) {
  auto raw = crypto::base64_decode(psk, crypto::B64::Std);
  return raw && raw->size() == 32;
}

// A used invite whose pre-shared key is kept: its bound phone may reopen the join channel.
bool reopenable(const Invite& v) { return v.state == "used" && !v.psk.empty(); }

bool valid(const Invite& v) {
  if (v.id.empty() || v.hash.size() != 64 || !str::is_lower_hex(v.hash)) return false;
  if (v.kind != "qr" && v.kind != "link") return false;
  return !v.live() || psk_ok(v.psk);
}

void put_time(Json& j, const char* key, Clock::time_point t) {
  if (t != Clock::time_point{}) j[key] = timefmt::rfc3339(t);
}

Json invite_json(const Invite& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["hash"] = v.hash;
  if (!v.psk.empty()) j["psk"] = v.psk;
  j["kind"] = v.kind;
  j["name"] = v.name;
  j["role"] = v.role;
  if (v.guest) j["guest"] = guest_json(*v.guest);
  j["created"] = timefmt::rfc3339(v.created);
  j["expires"] = timefmt::rfc3339(v.expires);
  if (v.fails) j["fails"] = v.fails;
  if (v.shakes) j["shakes"] = v.shakes;
  if (v.changes) j["changes"] = v.changes;
  if (!v.state.empty()) j["state"] = v.state;
  put_time(j, "ended", v.ended);
  if (!v.device.empty()) j["device"] = v.device;
  if (!v.platform.empty()) j["platform"] = v.platform;
  if (!v.code.empty()) j["code"] = v.code;
  put_time(j, "asked", v.asked);
  if (!v.device_id.empty()) j["deviceId"] = v.device_id;
  return j;
}

Result<Clock::time_point> time_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Clock::time_point{};
  if (!it->is_string()) return failf("pair: invites.json: bad {}", key);
  auto w = timefmt::parse_rfc3339_wide(it->get_ref<const std::string&>());
  if (!w) return failf("pair: invites.json: bad {}", key);
  if (w->unset()) return Clock::time_point{};
  auto t = timefmt::narrow(*w);
  if (t) return *t;
  return w->secs < 0 ? Clock::time_point::min() : Clock::time_point::max();
}

Result<Invite> invite_from(const nlohmann::json& j) {
  if (!j.is_object()) return fail("pair: an invite is not an object");
  Invite v;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto count = [&](const char* key, int64_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  bool ok = text("id", v.id) && text("hash", v.hash) && text("psk", v.psk) && text("kind", v.kind) &&
            text("name", v.name) && text("role", v.role) && count("fails", v.fails) && count("shakes", v.shakes) &&
            count("changes", v.changes) && text("state", v.state) && text("device", v.device) &&
            text("platform", v.platform) && text("code", v.code) && text("deviceId", v.device_id);
  if (!ok) return fail("pair: bad invite record");
  v.created = TRY(time_of(j, "created"));
  v.expires = TRY(time_of(j, "expires"));
  v.ended = TRY(time_of(j, "ended"));
  v.asked = TRY(time_of(j, "asked"));
  if (auto it = j.find("guest"); it != j.end() && !it->is_null()) v.guest = TRY(guest_from(*it));
  return v;
}

}  // namespace

namespace detail {

Error ended_err(const std::string& state) {
  if (state == "denied") return ErrInviteDenied;
  if (state == "expired") return ErrInviteExpired;
  if (state == "owner_exists") return ErrOwnerExists;
  return ErrInviteUsed;
}

InviteInfo info_of(const Invite& v) {
  return InviteInfo{v.id, v.name, v.kind, v.role, v.guest, v.created, v.expires, v.state == "waiting"};
}

Result<std::vector<Invite>> parse_invites(std::string_view bytes) {
  if (str::trim(bytes).empty()) return std::vector<Invite>{};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception&) {
    return fail("pair: invites.json is not valid JSON");
  }
  if (j.is_null()) return std::vector<Invite>{};
  if (!j.is_array()) return fail("pair: invites.json is not a list");
  std::vector<Invite> out;
  for (const auto& row : j) {
    auto v = invite_from(row);
    // A row this bridge cannot use is dropped, not a reason to refuse the file.
    if (v && valid(*v)) out.push_back(std::move(*v));
  }
  return out;
}

std::string invites_bytes(const std::vector<Invite>& list) {
  Json rows = Json::array();
  for (const Invite& v : list) rows.push_back(invite_json(v));
  return must_json(rows);
}

}  // namespace detail

// --- links and shapes ---

std::string InviteLink::fragment() const {
  auto b = [](const std::string& s) { return crypto::base64_encode(s, crypto::B64::UrlRaw); };
  return "v1." + b(id) + "." + b(secret) + "." + b(mac_key);
}

std::string InviteLink::hash() const { return crypto::sha256_hex(id); }

std::string format_link(std::string_view origin, const InviteLink& link) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return std::string(origin) + "/join#" + link.fragment();
}

std::string key_print(std::string_view key) {
  auto raw = crypto::base64_decode(key, crypto::B64::Std);
  if (!raw || raw->empty()) return {};
  auto d = crypto::sha256(*raw);
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), 8));
}

bool join_code_shape(std::string_view code) {
  if (code.size() != 4) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool key_print_shape(std::string_view s) { return s.size() == 16 && str::is_lower_hex(s); }

bool Invite::shows(std::string_view c, std::string_view fp) const {
  return !device.empty() && join_code_shape(c) && c == code && !fp.empty() &&
         crypto::constant_time_equal(fp, key_print(device));
}

// --- the invites file ---

PairFiles::InvitesHold::InvitesHold(PairFiles& keeper, bool change) : k(keeper) {
  if (!k.invite_path_.empty()) {
    auto got = lock_file(k.invite_path_, change ? kInviteLockWait : std::chrono::milliseconds(0));
    // Not got, for whatever reason: the save says so with ErrInvitesBusy.
    if (got && got->has_value()) {
      lock = std::move(*got);
      k.invites_held_ = true;
    }
  }
  k.reload_invites_locked();
}

PairFiles::InvitesHold::~InvitesHold() {
  if (lock) {
    k.invites_held_ = false;
    lock->release();
  }
}

void InviteStore::set_invite_psk(InvitePsk psk) {
  std::lock_guard lock(f_.mu_);
  f_.invite_psk_ = std::move(psk);
}

Status PairFiles::read_invites() {
  if (invite_path_.empty()) return {};
  // nullopt: the file is damaged (0 bytes, far too large, or not a list of invites).
  auto judge = [&]() -> Result<std::optional<std::pair<std::vector<Invite>, Sum>>> {
    auto got = read_sum(invite_path_);
    if (!got && !got.error().is(files::ErrTooLarge)) return fail(got.error());
    if (!got || (got->sum != kZeroSum && got->bytes.empty())) return std::nullopt;
    auto rows = parse_invites(got->bytes);
    if (!rows) return std::nullopt;
    return std::pair{std::move(*rows), got->sum};
  };
  auto found = TRY(judge());
  if (!found) {
    // It holds only invites of minutes or hours: the keeper starts without them, and the file is
    // set aside, under its lock so that a good file another process just wrote stays.
    auto held = lock_file(invite_path_, kInviteLockWait);
    found = TRY(judge());
    if (!found) {
      auto aside = files::set_aside_damaged(invite_path_, *log::default_logger(), "phones");
      if (!aside && !aside.error().is(files::ErrNotExist)) return fail(aside.error());
      found.emplace(std::vector<Invite>{}, kZeroSum);
    }
  }
  std::lock_guard lock(mu_);
  invites_ = std::move(found->first);
  invite_sum_ = found->second;
  return {};
}

void PairFiles::reload_invites_locked() {
  if (invite_path_.empty()) return;
  auto got = read_sum_stamped(invite_path_, invites_stamp_, invite_sum_, true);
  if (!got || got->sum == invite_sum_) return;
  auto rows = parse_invites(got->bytes);
  if (!rows) return;
  invites_ = std::move(*rows);
  invite_sum_ = got->sum;
}

Status PairFiles::save_invites_locked() {
  std::string bytes = invites_bytes(invites_);
  if (invite_path_.empty()) {
    invite_sum_ = sum_of(bytes);
    return {};
  }
  if (!invites_held_) return fail(ErrInvitesBusy);
  return write_secret(invite_path_, bytes, &invite_sum_);
}

bool PairFiles::invites_writable_locked() const { return invite_path_.empty() || invites_held_; }

void PairFiles::end_locked(size_t at, const std::string& state) {
  Invite& v = invites_[at];
  v.state = state;
  v.psk.clear();
  v.ended = now_();
  links_.erase(v.id);
}

int PairFiles::invite_by_hash_locked(std::string_view hash) const {
  if (hash.size() != 64) return -1;
  for (size_t i = 0; i < invites_.size(); ++i) {
    if (invites_[i].hash == hash) return static_cast<int>(i);
  }
  return -1;
}

int PairFiles::invite_by_id_locked(std::string_view id) const {
  if (id.empty()) return -1;
  for (size_t i = 0; i < invites_.size(); ++i) {
    if (invites_[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

void PairFiles::sweep_invites_locked() {
  Clock::time_point now = now_();
  bool changed = false;
  std::vector<Invite> kept;
  for (Invite& v : invites_) {
    bool busy = admitting_.contains(v.id);
    if (v.live() && v.expires <= now && !busy) {
      v.state = "expired";
      v.ended = v.expires;
      links_.erase(v.id);
      seen_.erase(v.id);
      changed = true;
    }
    if (v.state == "used" && !v.psk.empty() && v.expires <= now) {
      v.psk.clear();  // its life is over: the join channel stays shut from now on
      changed = true;
    }
    if (v.state == "waiting" && !busy) {
      Clock::time_point last = v.asked;
      if (auto it = seen_.find(v.id); it != seen_.end() && it->second > last) last = it->second;
      if (now - last > kAskTtl) {
        v.state.clear();
        v.asked = {};
        seen_.erase(v.id);
        changed = true;
      }
    }
    if (!v.live() && now - v.ended > kEndedKeep) {
      links_.erase(v.id);
      seen_.erase(v.id);
      changed = true;
      continue;
    }
    kept.push_back(std::move(v));
  }
  invites_ = std::move(kept);
  // The sweep never fails an operation; what it changed stays in memory.
  if (changed) std::ignore = save_invites_locked();
}

// --- minting ---

Result<Keeper::Minted> InviteStore::mint_invite(const InviteOptions& o, std::string_view mac_key) {
  if (mac_key.size() != 32) return fail("this Mac has no end-to-end key");
  Clock::duration ttl;
  if (o.kind == "qr") {
    ttl = kQrTtl;
  } else if (o.kind == "link") {
    ttl = kLinkTtl;
  } else {
    return fail("an invite is a QR code or a link");
  }
  InvitePsk derive;
  Clock::time_point now;
  {
    std::lock_guard lock(f_.mu_);
    derive = f_.invite_psk_;
    now = f_.now_();
  }
  std::optional<Guest> guest;
  if (o.role == "member" || o.role == "owner") {
    if (o.guest) return fail("only a guest has limits");
  } else if (o.role == "guest") {
    if (!o.guest) return fail("a guest needs its limits");
    TRY_STATUS(o.guest->check(now));
    guest = o.guest;
  } else {
    return fail("role must be member or guest");
  }
  InviteLink link{crypto::random_bytes(16), crypto::random_bytes(32), std::string(mac_key)};
  if (!derive) return fail("pair: no invite key derivation");
  std::string psk = TRY(derive(link.secret, link.id));
  Invite v;
  v.id = random_id(8);
  v.hash = link.hash();
  v.psk = crypto::base64_encode(psk, crypto::B64::Std);
  v.kind = o.kind;
  v.name = clean_device_name(o.name);
  v.role = o.role;
  v.guest = std::move(guest);
  v.created = now;
  v.expires = now + ttl;

  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, true);
  f_.sweep_invites_locked();
  size_t live = 0;
  for (const Invite& i : f_.invites_) live += i.live() ? 1 : 0;
  if (live >= kMaxInvites) return fail(ErrInviteFull);
  f_.invites_.push_back(v);
  if (Status st = f_.save_invites_locked(); !st) {
    f_.invites_.pop_back();
    return fail(st.error());
  }
  f_.links_[v.id] = link;
  return Minted{info_of(v), std::move(link)};
}

// --- the join handshake ---

std::optional<std::string> InviteStore::join_psk(std::string_view hash) {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, false);
  f_.sweep_invites_locked();
  int at = f_.invite_by_hash_locked(hash);
  if (at < 0 || !(f_.invites_[at].live() || reopenable(f_.invites_[at]))) return std::nullopt;
  auto raw = crypto::base64_decode(f_.invites_[at].psk, crypto::B64::Std);
  if (!raw || raw->size() != 32) return std::nullopt;
  return *raw;
}

std::vector<std::string> InviteStore::invite_hashes() {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, false);
  f_.sweep_invites_locked();
  std::vector<std::string> out;
  for (const Invite& v : f_.invites_) {
    if (v.live() || reopenable(v)) out.push_back(v.hash);
  }
  return out;
}

void InviteStore::fail_join(std::string_view hash) {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, true);
  f_.sweep_invites_locked();
  int at = f_.invite_by_hash_locked(hash);
  if (at < 0 || !f_.invites_[at].live()) return;
  Invite& v = f_.invites_[at];
  if (++v.fails >= kMaxFails && v.state != "approved") f_.end_locked(at, "expired");
  std::ignore = f_.save_invites_locked();  // the count stays in memory
}

Keeper::Counted InviteStore::count_join(std::string_view hash, std::string_view device) {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, true);
  f_.sweep_invites_locked();
  int at = f_.invite_by_hash_locked(hash);
  if (at >= 0 && reopenable(f_.invites_[at])) return {f_.invites_[at].device == device, false};
  if (at < 0 || !f_.invites_[at].live()) return {};
  Invite& v = f_.invites_[at];
  if (v.state == "approved" || (!v.device.empty() && v.device == device)) return {true, false};
  if (++v.shakes >= kMaxShakes) {
    f_.end_locked(at, "expired");
    std::ignore = f_.save_invites_locked();
    return {false, true};
  }
  std::ignore = f_.save_invites_locked();
  return {true, false};
}

Result<Invite> InviteStore::deny_invite(const std::string& id) {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, true);
  f_.sweep_invites_locked();
  int at = f_.invite_by_id_locked(id);
  if (at < 0 || !(f_.invites_[at].state.empty() || f_.invites_[at].state == "waiting") || f_.admitting_.contains(id)) {
    return fail(ErrInviteNotFound);
  }
  return f_.deny_locked(at);
}

Result<size_t> PairFiles::shown_join_locked(const std::string& id, std::string_view code, std::string_view fp) {
  sweep_invites_locked();
  int at = invite_by_id_locked(id);
  if (at < 0 || invites_[at].state != "waiting" || admitting_.contains(id)) return fail(ErrInviteNotFound);
  if (!invites_[at].shows(code, fp)) return fail(ErrJoinChanged);
  return static_cast<size_t>(at);
}

Result<Invite> InviteStore::deny_join(const std::string& id, std::string_view code, std::string_view fp) {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, true);
  return f_.deny_locked(TRY(f_.shown_join_locked(id, code, fp)));
}

Result<Invite> PairFiles::deny_locked(size_t at) {
  if (!invites_writable_locked()) return fail(ErrInvitesBusy);
  Invite old = invites_[at];
  std::optional<InviteLink> link;
  if (auto it = links_.find(old.id); it != links_.end()) link = it->second;
  end_locked(at, "denied");
  if (Status st = save_invites_locked(); !st) {
    if (link) links_[old.id] = *link;
    invites_[at] = std::move(old);
    return fail(st.error());
  }
  return invites_[at];
}

// --- listings ---

std::vector<InviteInfo> InviteStore::invites() {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, false);
  f_.sweep_invites_locked();
  std::vector<InviteInfo> out;
  for (const Invite& v : f_.invites_) {
    if (v.live()) out.push_back(info_of(v));
  }
  return out;
}

std::vector<JoinInfo> InviteStore::joins() {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, false);
  f_.sweep_invites_locked();
  std::vector<JoinInfo> out;
  for (const Invite& v : f_.invites_) {
    if (v.state == "waiting") out.push_back(JoinInfo{v.id, v.name, v.platform, v.role, v.guest, v.code, key_print(v.device), v.asked});
  }
  return out;
}

std::optional<Invite> InviteStore::invite_by_id(std::string_view id) {
  std::lock_guard lock(f_.mu_);
  PairFiles::InvitesHold hold(f_, false);
  f_.sweep_invites_locked();
  int at = f_.invite_by_id_locked(id);
  if (at < 0) return std::nullopt;
  return f_.invites_[at];
}

std::optional<InviteLink> InviteStore::invite_link_of(std::string_view id) {
  std::lock_guard lock(f_.mu_);
  f_.sweep_invites_locked();
  int at = f_.invite_by_id_locked(id);
  if (at < 0 || !f_.invites_[at].state.empty()) return std::nullopt;
  auto it = f_.links_.find(std::string(id));
  if (it == f_.links_.end()) return std::nullopt;
  return it->second;
}

std::optional<InviteLink> InviteStore::newest_link() {
  std::lock_guard lock(f_.mu_);
  f_.sweep_invites_locked();
  for (auto v = f_.invites_.rbegin(); v != f_.invites_.rend(); ++v) {
    if (!v->state.empty() || v->role == "owner") continue;
    if (auto it = f_.links_.find(v->id); it != f_.links_.end()) return it->second;
  }
  return std::nullopt;
}

}  // namespace tolvo::pair
