// The companion's phone changes: removing a phone, making one the owner, setting a role.
// The keeper holds the rules; these handlers guard, map its failures and tell the relay.
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/companion/companion.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

// The "id" (and "role") of a body read from its first 256 bytes.
struct PhoneBody {
  std::string id;
  std::string role;
};

std::optional<PhoneBody> phone_body(net::Request& r) {
  auto body = read_object(r, {.max = kCompanionPhoneBody, .first = true, .null = true});
  PhoneBody out;
  if (!body || !json::text_member(*body, "id", out.id) || !json::text_member(*body, "role", out.role)) {
    return std::nullopt;
  }
  return out;
}

bool setup_guard(const Guards* s, net::ResponseWriter& w, const net::Request& r) {
  if (s) return s->setup_guard(w, r);
  not_found(w);
  return false;
}

}  // namespace

void Companion::note_roles(const std::vector<pair::Device>& changed) {
  if (deps_.phones) deps_.phones->note_roles(changed);
  if (!changed.empty() && deps_.notice_owners) deps_.notice_owners();
}

void Companion::companion_phone(net::ResponseWriter& w, net::Request& r) {
  if (!setup_guard(deps_.guards, w, r)) return;
  if (!deps_.keeper) {
    write_err(w, r, 500, "daemon", "could not remove that iPhone");
    return;
  }
  auto body = phone_body(r);
  if (!body) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  auto removed = deps_.keeper->device_store().revoke_id(body->id);
  if (!removed) {
    write_revoke_err(w, r, removed.error(), "no phone with that id");
    return;
  }
  if (deps_.phones) deps_.phones->forget_hash(*removed);
  w.write_header(204);
}

void Companion::companion_owner(net::ResponseWriter& w, net::Request& r) {
  if (!setup_guard(deps_.guards, w, r)) return;
  if (!deps_.keeper) {
    write_err(w, r, 500, "daemon", "could not change the owner");
    return;
  }
  auto body = phone_body(r);
  if (!body) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  auto changed = deps_.keeper->device_store().make_owner(body->id);
  if (!changed) {
    const Error& err = changed.error();
    if (phones_unchanged(w, r, err)) return;
    if (err.is(pair::ErrBrowser)) {
      write_err(w, r, 409, "browser", err.message());
    } else {
      write_err(w, r, 404, "not_found", "no phone with that id");
    }
    return;
  }
  note_roles(*changed);
  w.write_header(204);
}

void Companion::companion_role(net::ResponseWriter& w, net::Request& r) {
  if (!deps_.guards) {
    not_found(w);
    return;
  }
  if (!deps_.guards->owner_setup_guard(w, r)) return;
  if (deps_.host_mode || !deps_.keeper) {
    not_found(w);
    return;
  }
  // The owner-setup lock is held from the watcher check to the keeper's change, so no screen
  // view can open through the owner-setup gate in between.
  bool answered = false;
  Result<std::vector<pair::Device>> changed = std::vector<pair::Device>{};
  auto change = [&](int viewers) {
    bool watched = viewers > 0 || (deps_.screen_watched && deps_.screen_watched());
    if (watched) {
      write_err(w, r, 409, "screen_shared",
                "Someone is watching a desktop through Tolvo. Stop that first, then change who owns this Mac.");
      answered = true;
      return;
    }
    auto body = phone_body(r);
    if (!body) {
      write_err(w, r, 400, "bad_request", "bad body");
      answered = true;
      return;
    }
    changed = deps_.keeper->device_store().set_role(body->id, body->role);
  };
  if (deps_.owner_setup) {
    deps_.owner_setup(change);
  } else {
    std::lock_guard lock(owner_setup_mu_);
    change(0);
  }
  if (answered) return;
  if (!changed) {
    const Error& err = changed.error();
    if (phones_unchanged(w, r, err)) return;
    if (err.is(pair::ErrBadRole)) {
      write_err(w, r, 400, "bad_request", "role must be owner or member");
    } else if (err.is(pair::ErrBrowser) || err.is(pair::ErrTrusted)) {
      write_err(w, r, 409, err.is(pair::ErrBrowser) ? "browser" : "trusted", err.message());
    } else if (err.is(pair::ErrLastOwner)) {
      write_err(w, r, 409, "last_owner", "This is the Mac's last owner. Make another of your devices an owner first.");
    } else if (err.is(pair::ErrNoPhone)) {
      write_err(w, r, 404, "not_found", "no device with that id");
    } else {
      write_err(w, r, 500, "daemon", "could not change the role");
    }
    return;
  }
  note_roles(*changed);
  w.write_header(204);
}

}  // namespace tolvo::httpapi
