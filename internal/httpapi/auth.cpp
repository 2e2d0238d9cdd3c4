// The authentication wrapper of phone routes and the caller it hands to handlers.
#include "internal/httpapi/server.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

// The identity the wrapper stored, under a type nothing else uses.
struct LetIn {
  pair::Identity id;
};

std::optional<std::string> cookie(const net::Request& r, std::string_view name) {
  for (const std::string& line : r.headers.values("Cookie")) {
    for (const std::string& part : str::split(line, ';')) {
      std::string_view p = str::trim(part);
      size_t eq = p.find('=');
      if (eq == std::string_view::npos || str::trim(p.substr(0, eq)) != name) continue;
      std::string_view v = str::trim(p.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<pair::Identity> Guards::who(const net::Request& r) const {
  if (!keeper) return std::nullopt;
  const std::string* v = r.headers.find("Authorization");
  if (v && v->size() >= 7 && v->compare(0, 7, "Bearer ") == 0) return keeper->device_store().lookup(bearer(r));
  auto c = cookie(r, "pelk_mobile");
  if (!c) return std::nullopt;
  return keeper->device_store().lookup_cookie(*c);
}

std::optional<pair::Identity> caller(const net::Request& r) {
  auto v = r.get_value<LetIn>();
  if (!v) return std::nullopt;
  return v->id;
}

std::optional<Refusal> spend_refusal(const net::Request& r, std::string_view account, std::string_view words) {
  if (account.empty()) return std::nullopt;
  auto who = caller(r);
  if (who && who->role == "owner") return std::nullopt;
  return Refusal{403, "owner_only",
                 "This thread runs on one of the owner's accounts, so only the owner can " + std::string(words) + "."};
}

net::Handler Server::auth(net::Handler next) {
  return [this, next = std::move(next)](net::ResponseWriter& w, net::Request& r) {
    const std::string* mobile = r.headers.find("X-Pelk-Mobile");
    if (!mobile || *mobile != "1") {
      write_err(w, r, 401, "client_header", "missing client header");
      return;
    }
    if (!channel_key_ok(r)) {
      write_err(w, r, 401, "channel_key", "This call came over another device's encrypted link.");
      return;
    }
    if (keeper) keeper->reload();
    auto id = who(r);
    if (!id) {
      if (ended_key(r)) {
        write_ended(w, r);
      } else {
        refuse(w, r);
      }
      return;
    }
    if (CallNote* n = call_note(r)) n->device = id->id;
    if (id->role == "guest" && !guest_gate(w, r, *id)) return;
    r.set_value<LetIn>(std::make_shared<const LetIn>(LetIn{*id}));
    next(w, r);
  };
}

bool Server::ended_key(const net::Request& r) const {
  return groups.guest_door() && groups.guest_door()->ended_key(r);
}

bool Server::guest_gate(net::ResponseWriter& w, net::Request& r, const pair::Identity& id) {
  if (auto door = groups.guest_door()) return door->gate(w, r, id);
  // Without the guest group no route is open to guests.
  if (id.guest && id.guest->ended(now())) {
    write_ended(w, r);
  } else {
    guest_forbidden(w, r);
  }
  return false;
}

}  // namespace tolvo::httpapi
