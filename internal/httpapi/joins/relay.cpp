// The phone's side of a join: the two routes its relay join channel may call, the answer
// that hands the new device's token over once, and the relay agent's handshake hooks.
#include "internal/e2e/e2e.hpp"
#include "lib/base/strings.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/joins/joins.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

void not_a_join(net::ResponseWriter& w, const net::Request& r) {
  write_err(w, r, 403, "forbidden", "Only a device with an invite link, through the relay, asks to join.");
}

}  // namespace

std::optional<Joins::Mark> Joins::join_mark_of(const net::Request& r) const {
  if (!deps_.guards || deps_.guards->channel_secret.empty() || !loopback_peer(r)) return std::nullopt;
  const std::string& secret = deps_.guards->channel_secret;
  std::string channel = r.headers.value("X-Pelk-Channel");
  if (channel.size() != secret.size() || !crypto::constant_time_equal(channel, secret)) return std::nullopt;
  Mark m{r.headers.value("X-Pelk-Join"), r.headers.value("X-Pelk-Join-Key"), r.headers.value("X-Pelk-Join-Code")};
  if (m.hash.size() != 64 || !str::is_lower_hex(m.hash)) return std::nullopt;
  if (!pair::join_code_shape(m.code)) return std::nullopt;
  if (!e2e::parse_public_b64(m.key)) return std::nullopt;
  return m;
}

void Joins::claim_ended(const pair::Invite& inv, bool changed) {
  if (!changed || inv.state != "expired") return;
  log().info("join", {{"result", "invite cancelled"}, {"why", "too many new codes"}});
  book_.moved(inv.hash);
  invites_changed();
}

void Joins::join_ask(net::ResponseWriter& w, net::Request& r) {
  auto m = join_mark_of(r);
  if (!m) {
    not_a_join(w, r);
    return;
  }
  auto body = read_object(r, {.max = kSmallBody, .first = true, .null = true});
  if (!body) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  std::string platform;
  if (!json::text_member(*body, "platform", platform) || (platform != "ios" && platform != "web")) {
    write_err(w, r, 400, "bad_request", "platform must be ios or web");
    return;
  }
  auto claimed = deps_.keeper->invite_store().claim_invite(m->hash, m->key, platform, m->code, true);
  if (!claimed) {
    write_join_err(w, r, claimed.error());
    return;
  }
  if (claimed->err) {
    write_join_err(w, r, *claimed->err);
    return;
  }
  pair::Invite inv = claimed->invite;
  claim_ended(inv, claimed->changed);
  if (inv.state == "used") {
    write_join_err(w, r, pair::ErrInviteUsed);
    return;
  } else if (inv.state == "denied") {
    write_join_err(w, r, pair::ErrInviteDenied);
    return;
  } else if (inv.state == "expired") {
    write_join_err(w, r, pair::ErrInviteExpired);
    return;
  } else if (inv.state == "waiting" && inv.kind == "qr") {
    auto admitted = admit_join(inv.id, inv.code, pair::key_print(inv.device));
    if (!admitted) {
      const Error& err = admitted.error();
      if (err.is(pair::ErrOwnerExists) || err.is(pair::ErrBrowser)) {
        write_join_err(w, r, err);
      } else {
        write_err(w, r, 409, "join_failed", "This Mac could not add this device: " + err.message());
      }
      return;
    }
    inv = *admitted;
    notice_joined(inv);
  } else if (inv.state == "waiting" && inv.kind == "link" && claimed->changed) {
    ask_owner(inv);
  }
  join_answer(w, r, inv, *m);
}

void Joins::join_look(net::ResponseWriter& w, net::Request& r) {
  auto m = join_mark_of(r);
  if (!m) {
    not_a_join(w, r);
    return;
  }
  bool wait = r.query("wait") == "1";
  auto longest = deps_.wait.count() > 0 ? deps_.wait : std::chrono::nanoseconds(kJoinWait);
  Time deadline = now() + std::chrono::duration_cast<Time::duration>(longest);
  while (true) {
    Context signal = book_.wait(m->hash);
    auto claimed = deps_.keeper->invite_store().claim_invite(m->hash, m->key, "", m->code, false);
    if (!claimed) {
      write_join_err(w, r, claimed.error());
      return;
    }
    const pair::Invite& inv = claimed->invite;
    if (claimed->err) {
      if (claimed->err->is(pair::ErrNotAsked)) {
        join_answer(w, r, inv, *m);
      } else {
        write_join_err(w, r, *claimed->err);
      }
      return;
    }
    claim_ended(inv, claimed->changed);
    if (claimed->changed && inv.state == "waiting" && inv.kind == "link") ask_owner(inv);
    Time at = now();
    auto left = std::min(deadline - at, inv.expires - at);
    if (!wait || inv.state != "waiting" || left <= Time::duration::zero()) {
      join_answer(w, r, inv, *m);
      return;
    }
    Context waiter = r.ctx.with_timeout(std::chrono::duration_cast<Context::Clock::duration>(left));
    {
      auto woken = signal.on_done([waiter] { waiter.cancel(); });
      waiter.wait();
    }
    if (r.ctx.done()) return;  // the phone went away
    if (now() >= deadline) wait = false;
  }
}

void Joins::join_answer(net::ResponseWriter& w, const net::Request& r, const pair::Invite& shown, const Mark& m) {
  pair::Invite inv = shown;
  nlohmann::ordered_json body;
  body["code"] = m.code;
  body["mac"] = mac_name();
  body["role"] = inv.role;
  if (inv.guest) body["guest"] = pair::guest_record(*inv.guest);
  if (inv.expires != Time{}) body["expires"] = timefmt::rfc3339(inv.expires);
  std::string computer = deps_.current_computer_id ? deps_.current_computer_id() : "";
  if (computer.empty()) computer = deps_.computer_id;
  if (!computer.empty()) body["computerId"] = computer;
  if (inv.state.empty() || inv.state == "denied" || inv.state == "expired" || inv.state == "waiting") {
    body["status"] = inv.state.empty() ? "new" : inv.state;
    write_json(w, 200, body);
    return;
  }
  // The token is handed out once: a phone that asks again, even the one it was for, keeps the
  // device it was given.
  if (inv.state != "approved") {
    write_join_err(w, r, pair::ErrInviteUsed);
    return;
  }
  auto taken = book_.take(inv.hash);
  if (taken.token.empty() && taken.known) {
    write_join_err(w, r, pair::ErrInviteUsed);
    return;
  }
  std::string token = std::move(taken.token);
  if (token.empty()) {
    // Admitted by an earlier run or another process: nobody here holds its token.
    auto back = deps_.keeper->invite_store().readmit_invite(inv.hash, m.key);
    if (deps_.phones) deps_.phones->forget_hash(back.gone);
    if (back.err) {
      if (!phones_unchanged(w, r, *back.err)) {
        write_err(w, r, 500, "daemon", "This Mac could not finish letting this device in.");
      }
      return;
    }
    if (deps_.phones) deps_.phones->note_link(back.token, back.device.role);
    book_.hold(inv.hash, back.token);
    std::ignore = book_.take(inv.hash);
    inv = back.invite;
    token = std::move(back.token);
  }
  if (auto id = deps_.keeper->device_store().lookup(token)) body["role"] = id->role;
  for (const auto& d : deps_.keeper->device_store().list()) {
    if (d.role != "owner") continue;
    if (!d.name.empty()) body["owner"] = d.name;
    break;
  }
  body["status"] = "approved";
  body["id"] = inv.device_id;
  body["key"] = token;
  w.header().set("Cache-Control", "no-store");
  write_json(w, 200, body);
  deps_.keeper->invite_store().finish_invite(inv.hash);
  invites_changed();
}

void Joins::fail_join(const std::string& hash) {
  deps_.keeper->invite_store().fail_join(hash);
  if (!deps_.keeper->invite_store().join_psk(hash)) {
    book_.moved(hash);
    invites_changed();
  }
}

bool Joins::join_handshake(const std::string& hash, const std::string& key) {
  auto counted = deps_.keeper->invite_store().count_join(hash, key);
  if (counted.ended) {
    log().info("join", {{"result", "invite cancelled"}, {"why", "too many handshakes"}});
    book_.moved(hash);
    invites_changed();
  }
  return counted.ok;
}

}  // namespace tolvo::httpapi
