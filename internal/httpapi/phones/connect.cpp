// The LAN routes around pairing, where requests come from, and the relay bookkeeping after a
// pairing change.
#include <sstream>

#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/ip.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/pair/desk.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

constexpr std::string_view kWifiOnly = "A phone asks this Mac to approve it on the Mac's own Wi-Fi.";

}  // namespace

// ---- request checks ----

bool from_other_site(const net::Request& r) {
  if (!address_host(r.host)) return true;
  if (r.headers.has("Origin")) {
    auto v = r.headers.values("Origin");
    if (v.size() != 1 || v[0] != "http://" + r.host) return true;
  }
  if (r.headers.has("Sec-Fetch-Site")) {
    auto v = r.headers.values("Sec-Fetch-Site");
    if (v.size() != 1 || (v[0] != "same-origin" && v[0] != "none")) return true;
  }
  return false;
}

// ---- shared answers ----

// ---- the group ----

Phones::Phones(Deps deps)
    : deps_(std::move(deps)), bans_(deps_.bans ? deps_.bans : std::make_shared<pair::Bans>()) {}

Phones::~Phones() { stop(); }

void Phones::stop() { timers_.stop(); }

log::Logger& Phones::log() const { return deps_.log ? *deps_.log : *log::default_logger(); }

std::optional<pair::Identity> Phones::who(const net::Request& r) const {
  return deps_.guards ? deps_.guards->who(r) : std::nullopt;
}

bool Phones::lan_peer(const net::Request& r) const { return deps_.guards && deps_.guards->lan_peer(r); }

bool Phones::via_channel(const net::Request& r) const { return deps_.guards && deps_.guards->via_channel(r); }

bool Phones::straight_from_lan(const net::Request& r) const {
  return !forwarded(r) && !from_browser(r) && lan_peer(r);
}

bool Phones::private_link(const net::Request& r) const { return deps_.guards && deps_.guards->private_link(r); }

std::optional<pair::Identity> Phones::approved(const net::Request& r) const {
  auto id = who(r);
  if (!id || id->id.empty() || id->id == "legacy") return std::nullopt;
  return id;
}

std::shared_ptr<pair::Desk> Phones::desk() {
  std::lock_guard lock(mu_);
  if (!desk_) desk_ = pair::new_desk();
  return desk_;
}

void Phones::connect_begin(net::ResponseWriter& w, net::Request& r) {
  if (forwarded(r) || from_other_site(r) || !lan_peer(r)) {
    write_err(w, r, 403, "forbidden", kWifiOnly);
    return;
  }
  w.header().set("X-Pelk-Error", "enroll_by_code");
  write_err(w, r, 403, "enroll_by_code",
            "Add this device with a code from the Mac: its owner's setup code in Tolvo Companion, or an invite.");
}

void Phones::connect_nonce(net::ResponseWriter& w, net::Request& r) {
  if (!straight_from_lan(r)) {
    write_err(w, r, 403, "forbidden", kWifiOnly);
    return;
  }
  auto n = desk()->nonce();
  if (!n) {
    write_err(w, r, 429, "unauthorized", "too many attempts");
    return;
  }
  w.header().set("Cache-Control", "no-store");
  write_json(w, 200, nlohmann::json{{"nonce", *n}});
}

void Phones::connect_poll(net::ResponseWriter& w, net::Request& r) {
  if (from_other_site(r)) {
    write_err(w, r, 403, "forbidden", kWifiOnly);
    return;
  }
  std::string id = r.path_value("id");
  bool hex = id.size() == 32 && id.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
  // No route opens a connect request, so the desk never holds one; the poll still asks it.
  if (hex) std::ignore = desk()->poll(id);
  write_err(w, r, 404, "not_found", "no request");
}

void Phones::prove(net::ResponseWriter& w, net::Request& r) {
  if (r.headers.value("X-Pelk-Mobile") != "1") {
    write_err(w, r, 401, "client_header", "missing client header");
    return;
  }
  if (!straight_from_lan(r)) {
    write_err(w, r, 403, "forbidden", "prove is for this Wi-Fi only");
    return;
  }
  std::string nonce = r.query("nonce");
  if (nonce.size() != 64 || !str::is_lower_hex(nonce)) {
    write_err(w, r, 400, "bad_request", "bad nonce");
    return;
  }
  nlohmann::json proofs = nlohmann::json::array();
  if (deps_.keeper) {
    deps_.keeper->reload();
    for (std::string& p : deps_.keeper->device_store().proofs(nonce)) proofs.push_back(std::move(p));
  }
  write_json(w, 200, nlohmann::json{{"proofs", proofs}});
}

void Phones::install_verifier(net::ResponseWriter& w, net::Request& r) {
  if (!via_channel(r)) {
    write_err(w, r, 403, "forbidden", "This goes only over the end-to-end link.");
    return;
  }
  auto id = approved(r);
  if (!id) {
    write_err(w, r, 403, "forbidden", "only an approved phone can say this");
    return;
  }
  auto body = read_object(r, {.max = kSmallBody, .first = true, .null = true});
  std::string verifier;
  if (!body || !json::text_member(*body, "verifier", verifier) || verifier.size() != 64 || !str::is_lower_hex(verifier)) {
    write_err(w, r, 400, "bad_request", "bad verifier");
    return;
  }
  if (Status st = deps_.keeper->device_store().set_install(id->id, verifier); !st) {
    write_revoke_err(w, r, st.error(), "no phone with that id");
    return;
  }
  w.write_header(204);
}

// ---- bookkeeping ----

Status Phones::approve_code(const std::string& code) {
  if (!desk()->claim(code)) return fail(ErrNotWaiting);
  return {};
}

void Phones::note_link(const std::string& raw, const std::string& role) {
  if (raw.empty()) return;
  if (deps_.on_link) deps_.on_link(relay_hash(raw), role);
  if (deps_.phones_changed) deps_.phones_changed();
}

void Phones::forget_hash(const std::vector<std::string>& hashes) {
  bool any = false;
  for (const std::string& h : hashes) {
    if (h.empty()) continue;
    any = true;
    if (deps_.on_unlink) deps_.on_unlink(h);
  }
  if (any && deps_.phones_changed) deps_.phones_changed();
}

Status Phones::revoke_phone(const std::string& name) {
  forget_hash(TRY(deps_.keeper->device_store().revoke(name)));
  return {};
}

void Phones::note_roles(const std::vector<pair::Device>& changed) {
  for (const pair::Device& d : changed) {
    if (deps_.on_link && d.key_hash.size() == 64) deps_.on_link(d.key_hash, d.role);
    log().info("phone", {{"id", d.id}, {"role", d.role}});
  }
  if (!changed.empty() && deps_.phones_changed) deps_.phones_changed();
}

}  // namespace tolvo::httpapi
