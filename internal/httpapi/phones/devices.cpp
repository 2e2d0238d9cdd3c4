// The caller's own record, the device list, removal and end-to-end key enrolment.
#include "internal/e2e/e2e.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

constexpr auto kSelfUnlink = std::chrono::seconds(1);

}  // namespace

std::optional<pair::Guest> Phones::shown_guest(const std::optional<pair::Guest>& g) const {
  if (!g || g->mode != "reply" || deps_.guest_replies) return g;
  pair::Guest shown = *g;
  shown.mode = "watch";
  return shown;
}

void Phones::me(net::ResponseWriter& w, net::Request& r) {
  auto id = who(r);
  if (!id) {
    refuse(w, r);
    return;
  }
  nlohmann::ordered_json body;
  body["name"] = id->name;
  body["role"] = id->role;
  body["id"] = id->id;
  if (auto g = shown_guest(id->guest)) body["guest"] = pair::guest_record(*g);
  write_json(w, 200, body);
}

void Phones::devices(net::ResponseWriter& w, net::Request& r) {
  auto id = who(r);
  if (!id || id->role != "owner") {
    write_err(w, r, 403, "forbidden", "only the owner can see phones");
    return;
  }
  auto since = deps_.keeper->device_store().owner_since();
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (pair::Device d : deps_.keeper->device_store().list()) {
    d.guest = shown_guest(d.guest);
    d.name = pair::shown_name(d.name);
    nlohmann::ordered_json row = pair::device_record(d);
    if (auto it = since.find(d.id); it != since.end() && !it->second.empty()) row["ownerSince"] = it->second;
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json body;
  body["devices"] = std::move(rows);
  write_json(w, 200, body);
}

void Phones::device_revoke(net::ResponseWriter& w, net::Request& r) {
  auto id = who(r);
  if (!id || id->role != "owner") {
    write_err(w, r, 403, "forbidden", "only the owner can remove a phone");
    return;
  }
  auto body = read_object(r, {.max = kSmallBody, .first = true, .null = true});
  std::string dev, name;
  if (!body || !json::text_member(*body, "id", dev) || !json::text_member(*body, "name", name)) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  auto removed = deps_.keeper->device_store().revoke_as(id->id, dev, name);
  if (!removed) {
    const Error& err = removed.error();
    if (err.is(pair::ErrOtherOwner)) {
      write_err(w, r, 403, "owner_at_mac", err.message());
    } else if (err.is(pair::ErrNotOwner)) {
      write_err(w, r, 403, "forbidden", "only the owner can remove a phone");
    } else {
      write_revoke_err(w, r, err, "no phone with that name");
    }
    return;
  }
  forget_revoked(w, r, *removed);
  w.write_header(204);
  w.flush();
}

void Phones::forget_revoked(net::ResponseWriter& w, const net::Request& r, const std::vector<std::string>& removed) {
  std::string own = via_channel(r) ? r.headers.value("X-Pelk-Channel-Key") : "";
  std::vector<std::string> others;
  bool self = false;
  for (const std::string& h : removed) {
    if (!own.empty() && h == own) {
      self = true;
    } else {
      others.push_back(h);
    }
  }
  forget_hash(others);
  if (!self) return;
  if (others.empty() && deps_.phones_changed) deps_.phones_changed();
  // The relay unlinks once this answer has gone out in full; the timer is the fallback.
  w.header().set("X-Pelk-Unlink-After", "1");
  if (!deps_.on_unlink) return;
  auto delay = deps_.self_unlink > std::chrono::nanoseconds::zero() ? deps_.self_unlink
                                                                    : std::chrono::nanoseconds(kSelfUnlink);
  timers_.after(delay, [unlink = deps_.on_unlink, own] { unlink(own); });
}

void Phones::enroll_e2e(net::ResponseWriter& w, net::Request& r) {
  if (deps_.e2e_public.size() != 32) {
    write_err(w, r, 404, "not_found", "this Mac has no end-to-end key");
    return;
  }
  if (!straight_from_lan(r)) {
    write_err(w, r, 403, "forbidden", "join this Mac's Wi-Fi to turn on end-to-end");
    return;
  }
  auto id = approved(r);
  if (!id) {
    write_err(w, r, 403, "forbidden", "only an approved phone can enroll");
    return;
  }
  auto body = read_object(r, {.max = kSmallBody, .first = true, .null = true});
  std::string pub;
  if (!body || !json::text_member(*body, "pub", pub)) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  if (!e2e::parse_public_b64(pub)) {
    write_err(w, r, 400, "bad_request", "bad key");
    return;
  }
  if (Status st = deps_.keeper->device_store().set_e2e(id->id, pub); !st) {
    if (!phones_unchanged(w, r, st.error())) write_err(w, r, 500, "daemon", "could not save the key");
    return;
  }
  auto replaced = deps_.keeper->device_store().finish_replace(id->id);
  if (!replaced) {
    log().warn("phones", {{"result", "old entry not replaced"}, {"id", id->id}, {"err", replaced.error()}});
  } else {
    note_roles(replaced->changed);
    forget_hash({replaced->key_hash});
  }
  nlohmann::ordered_json answer;
  answer["mac"] = crypto::base64_encode(deps_.e2e_public);
  answer["v"] = 1;
  write_json(w, 200, answer);
}

}  // namespace tolvo::httpapi
