// The owners' side of a join: asking them (throttled pushes and a dialog), their decision
// from a phone, and what follows it.
#include <algorithm>

#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

constexpr std::string_view kNoWaiting = "No device waits on that invite.";

std::string ask_key(const pair::Invite& inv) { return inv.code + "|" + inv.device; }

nlohmann::ordered_json join_record(const pair::JoinInfo& j) {
  nlohmann::ordered_json o;
  o["id"] = j.id;
  o["name"] = j.name;
  o["platform"] = j.platform;
  o["role"] = j.role;
  if (j.guest) o["guest"] = pair::guest_record(*j.guest);
  o["code"] = j.code;
  o["fp"] = j.fp;
  o["created"] = timefmt::rfc3339(j.created);
  return o;
}

}  // namespace

void write_join_err(net::ResponseWriter& w, const net::Request& r, const Error& err) {
  struct Row {
    const Error* err;
    int status;
    std::string_view code;
    std::string_view message;
  };
  static const Row kRows[] = {
      {&pair::ErrInviteNotFound, 404, "invite_not_found", "This invite was not found. Ask for a new one."},
      {&pair::ErrInviteExpired, 410, "invite_expired", "This invite has expired. Ask for a new one."},
      {&pair::ErrInviteUsed, 409, "invite_used", "This invite was already used. Ask for a new one."},
      {&pair::ErrInviteDenied, 403, "join_denied", "Your request was declined."},
      {&pair::ErrOwnerExists, 409, "owner_exists", "This Mac already has an owner."},
      {&pair::ErrBrowser, 409, "browser",
       "A browser stays a member. Use this setup code from Tolvo Mobile on your iPhone or iPad."},
      {&pair::ErrInvitesBusy, 503, "busy", "This Mac is changing its invites. Try again in a moment."},
      {&pair::ErrDevicesBusy, 503, "busy", "This Mac is changing its phones. Try again in a moment."},
  };
  for (const Row& row : kRows) {
    if (err.is(*row.err)) {
      w.header().set("X-Pelk-Error", std::string(row.code));
      write_err(w, r, row.status, row.code, row.message);
      return;
    }
  }
  w.header().set("X-Pelk-Error", "daemon");
  if (err.is(pair::ErrDevicesLock)) {
    write_err(w, r, 500, "daemon", "This Mac could not change its phones: " + err.message() + ".");
    return;
  }
  write_err(w, r, 500, "daemon", "This Mac could not read its invites.");
}

namespace {

Joins::Deps with_prompt(Joins::Deps d) {
  if (!d.prompt) d.prompt = pair::desktop_prompt();
  return d;
}

}  // namespace

Joins::Joins(Deps deps) : deps_(with_prompt(std::move(deps))) { book_.set_every(deps_.ask_every); }

Joins::~Joins() { stop(); }

void Joins::stop() {
  timers_.stop();
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  stop_.cancel();
  dialogs_.join();
}

log::Logger& Joins::log() const { return deps_.log ? *deps_.log : *log::default_logger(); }

Time Joins::now() const { return deps_.guards ? deps_.guards->now() : Clock::now(); }

void Joins::invites_changed() const {
  if (deps_.on_invites) deps_.on_invites();
}

std::string Joins::mac_name() const {
  std::string name = deps_.computer_name ? std::string(str::trim(deps_.computer_name())) : "";
  return name.empty() ? "This Mac" : name;
}

bool Joins::owner_private(net::ResponseWriter& w, const net::Request& r) const {
  if (!deps_.phones || !deps_.phones->private_link(r)) {
    write_err(w, r, 403, "forbidden", "Do this from the app on the Mac's Wi-Fi or with the encrypted link.");
    return false;
  }
  auto id = deps_.guards ? deps_.guards->who(r) : std::nullopt;
  if (id && id->role == "owner") return true;
  write_err(w, r, 403, "forbidden", "Only the owner can do this.");
  return false;
}

// ---- asking ----

void Joins::ask_owner(const pair::Invite& inv) {
  auto asked = book_.ask(inv.id, ask_key(inv), now());
  if (asked.later.count() > 0) {
    timers_.after(asked.later, [this, id = inv.id] { ask_again(id); });
  }
  if (asked.dialog) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      book_.dialog_done(inv.id);
    } else {
      dialogs_.start("join dialog", [this, inv] { raise_join(inv); });
    }
  }
  if (asked.push) push_join(inv);
}

void Joins::ask_again(const std::string& id) {
  book_.fired(id);
  auto inv = deps_.keeper->invite_store().invite_by_id(id);
  if (inv && inv->state == "waiting" && inv->kind == "link") ask_owner(*inv);
}

void Joins::raise_join(const pair::Invite& inv) {
  auto wrap_up = [&] {
    book_.dialog_done(inv.id);
    if (stop_.done()) return;
    auto cur = deps_.keeper->invite_store().invite_by_id(inv.id);
    if (cur && cur->state == "waiting" && (cur->code != inv.code || cur->device != inv.device)) ask_owner(*cur);
  };
  // The companion's own join window asks instead.
  if (book_.companion_watching(now())) {
    wrap_up();
    return;
  }
  Context ctx = stop_.with_timeout(kJoinDialog);
  pair::Ask q{.name = inv.name, .code = inv.code, .again = false, .join = true, .role = inv.role};
  auto yes = deps_.prompt(ctx, q);
  if (yes) {
    std::string fp = pair::key_print(inv.device);
    if (*yes) {
      std::ignore = admit_join(inv.id, inv.code, fp);
    } else {
      std::ignore = decline_join(inv.id, inv.code, fp);
    }
  }
  ctx.cancel();
  wrap_up();
}

int Joins::push_owners(const std::function<Result<notify::Push>(const notify::Phone&)>& seal) {
  int sent = 0;
  for (const auto& reg : deps_.keeper->push_store().owner_pushes()) {
    auto key = crypto::base64_decode(reg.key);
    if (!key || key->size() != 32) continue;
    auto push = seal(notify::Phone{.token = reg.token, .env = reg.env, .key = *key});
    if (push && deps_.send_push(*push)) ++sent;
  }
  return sent;
}

void Joins::push_join(const pair::Invite& inv) {
  if (!deps_.join_push || !deps_.send_push) return;
  deps_.keeper->reload();
  std::string text = pair::detail::clean_device_name(inv.name) + " wants to join " + mac_name() + " as a " +
                     (inv.role == "guest" ? "Guest" : "Member") + ". Code " + inv.code + ".";
  std::string collapse = "join-" + inv.id;
  int sent = push_owners([&](const notify::Phone& p) { return deps_.join_push(p, text, collapse); });
  log().info("push", {{"kind", "join"}, {"sent", sent}});
}

void Joins::notice_joined(const pair::Invite& inv) {
  std::string name = pair::detail::clean_device_name(inv.name);
  book_.note_joined({name, inv.platform, inv.role, now()});
  if (!deps_.notice_push || !deps_.send_push) return;
  deps_.keeper->reload();
  std::string as = "a Member";
  for (const auto& d : deps_.keeper->device_store().list()) {
    if (d.id != inv.device_id) continue;
    if (d.role == "guest") as = "a Guest";
    if (d.role == "owner") as = "its owner";
  }
  std::string mac = mac_name();
  std::string title = name + " joined " + mac;
  std::string text = std::string("From ") + (inv.platform == "web" ? "a browser" : "an iPhone") +
                     ", by a QR code, as " + as + ". If you didn't expect this, remove it from " + mac + "'s Phones.";
  std::string collapse = "joined-" + inv.id;
  int sent = push_owners([&](const notify::Phone& p) { return deps_.notice_push(p, title, text, collapse); });
  log().info("push", {{"kind", "joined"}, {"sent", sent}});
}

// ---- deciding ----

Result<pair::Invite> Joins::admit_join(const std::string& id, std::string_view code, std::string_view fp) {
  auto admitted = TRY(deps_.keeper->invite_store().admit_invite(id, code, fp));
  book_.hold(admitted.invite.hash, admitted.token);
  if (deps_.phones) deps_.phones->note_link(admitted.token, admitted.device.role);
  book_.moved(admitted.invite.hash);
  return admitted.invite;
}

Status Joins::decline_join(const std::string& id, std::string_view code, std::string_view fp) {
  auto inv = TRY(deps_.keeper->invite_store().deny_join(id, code, fp));
  book_.moved(inv.hash);
  invites_changed();
  return {};
}

Status Joins::deny_join(const std::string& id) {
  auto inv = TRY(deps_.keeper->invite_store().deny_invite(id));
  book_.moved(inv.hash);
  invites_changed();
  return {};
}

void Joins::joins_get(net::ResponseWriter& w, net::Request& r) {
  if (!owner_private(w, r)) return;
  write_json(w, 200, rows_body("joins", deps_.keeper->invite_store().joins(), join_record));
}

// The companion's view: the same list, and the joins of the last day.
void Joins::local_joins(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  Time at = now();
  book_.watch(at);
  auto body = rows_body("joins", deps_.keeper->invite_store().joins(), join_record);
  nlohmann::ordered_json joined = nlohmann::ordered_json::array();
  for (const auto& n : book_.recent_joins(at)) {
    joined.push_back({{"name", n.name}, {"platform", n.platform}, {"role", n.role}, {"at", timefmt::rfc3339(n.at)}});
  }
  body["joined"] = std::move(joined);
  write_json(w, 200, body);
}

void Joins::local_join_decide(net::ResponseWriter& w, net::Request& r) {
  if (!local(w, r)) return;
  decide_join(w, r);
}

void Joins::join_decide(net::ResponseWriter& w, net::Request& r) {
  if (!owner_private(w, r)) return;
  decide_join(w, r);
}

void Joins::decide_join(net::ResponseWriter& w, net::Request& r) {
  std::string id = r.path_value("id");
  if (id.size() != 16 || !str::is_lower_hex(id)) {
    write_err(w, r, 404, "not_found", kNoWaiting);
    return;
  }
  auto body = read_object(r, {.max = kSmallBody, .first = true, .null = true});
  std::string code, fp;
  if (!body || !json::text_member(*body, "code", code) || !json::text_member(*body, "fp", fp) ||
      !pair::join_code_shape(code) || !pair::key_print_shape(fp)) {
    write_err(w, r, 400, "bad_request", "Send the code and key print of the request as it was shown.");
    return;
  }
  bool approve = r.path.ends_with("/approve");
  std::optional<Error> failed;
  if (approve) {
    if (auto admitted = admit_join(id, code, fp); !admitted) failed = admitted.error();
  } else if (auto st = decline_join(id, code, fp); !st) {
    failed = st.error();
  }
  if (!failed) {
    w.write_header(204);
    return;
  }
  const Error& err = *failed;
  if (err.is(pair::ErrInviteNotFound)) {
    write_err(w, r, 404, "not_found", kNoWaiting);
  } else if (err.is(pair::ErrJoinChanged)) {
    w.header().set("X-Pelk-Error", "join_changed");
    write_err(w, r, 409, "join_changed", "This request changed since you saw it. Check its code again.");
  } else if (err.is(pair::ErrOwnerExists) || err.is(pair::ErrInvitesBusy) || err.is(pair::ErrDevicesBusy) ||
             err.is(pair::ErrDevicesLock)) {
    write_join_err(w, r, err);
  } else if (approve) {
    write_err(w, r, 409, "join_failed", "This Mac could not add the device: " + err.message());
  } else {
    write_err(w, r, 500, "daemon", "This Mac could not decline the request.");
  }
}

}  // namespace tolvo::httpapi
