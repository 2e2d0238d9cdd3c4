// Browser sign-in by key, push registration and the relay account.
#include <thread>

#include "internal/httpapi/body.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/phones/phones.hpp"
#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/request.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

namespace {

constexpr size_t kPushBody = 4096;
constexpr size_t kAccountBody = 512;
constexpr auto kWrongKeyWait = std::chrono::milliseconds(400);

bool is_browser(std::string_view name) { return name.starts_with(kBrowserPrefix); }

bool hex_token(std::string_view s) { return s.size() >= 32 && s.size() <= 200 && str::is_lower_hex(s); }

// The registration a push body asks for; its failure texts are shown to the phone.
Result<pair::Push> registration(const nlohmann::json& body) {
  std::string token, env, key, activity;
  bool decides = false, action = false;
  if (!json::text_member(body, "token", token) || !json::text_member(body, "env", env) ||
      !json::text_member(body, "key", key) || !json::text_member(body, "activity", activity) ||
      !json::bool_member(body, "decides", decides) || !json::bool_member(body, "action", action)) {
    return fail("bad body");
  }
  pair::Push p;
  p.token = str::lower(str::trim(token));
  if (p.token.empty()) return p;
  if (!hex_token(p.token)) return fail("token must be 32 to 200 hex characters");
  if (env != "sandbox" && env != "production") return fail("env must be sandbox or production");
  auto raw = crypto::base64_decode(str::trim(key));
  if (!raw || raw->size() != 32) return fail("key must be 32 bytes in base64");
  p.activity = str::lower(str::trim(activity));
  if (!p.activity.empty() && !hex_token(p.activity)) return fail("activity must be 32 to 200 hex characters");
  p.env = env;
  p.key = crypto::base64_encode(*raw);
  p.decides = decides;
  p.action = action;
  return p;
}

}  // namespace

void Phones::pair(net::ResponseWriter& w, net::Request& r) {
  std::string from = deps_.guards ? deps_.guards->attempt_key(r) : client_ip(r);
  if (bans_->banned(from)) {
    write_err(w, r, 429, "unauthorized", "too many attempts");
    return;
  }
  auto body = read_object(r, {.max = kSmallBody, .first = true, .null = true});
  std::string key;
  if (!body || !json::text_member(*body, "key", key)) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  auto id = deps_.keeper->device_store().lookup(str::trim(key));
  if (!id) {
    std::ignore = r.ctx.wait_for(kWrongKeyWait);  // a client that went away is still counted
    if (bans_->fail(from)) {
      write_err(w, r, 429, "unauthorized", "too many attempts");
    } else {
      write_err(w, r, 401, "wrong_key", "wrong key");
    }
    return;
  }
  auto token = deps_.keeper->device_store().issue_for(id->id);
  if (!token) {
    write_err(w, r, 500, "daemon", "could not start a session");
    return;
  }
  std::string cookie = "pelk_mobile=" + *token + "; Path=/; HttpOnly";
  if (request_is_tls(r)) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  w.header().add("Set-Cookie", cookie);
  w.write_header(204);
}

void Phones::push_register(net::ResponseWriter& w, net::Request& r) {
  if (!private_link(r)) {
    write_err(w, r, 403, "forbidden",
              "Turn on notifications from the app on the Mac's Wi-Fi or with the encrypted link.");
    return;
  }
  auto id = approved(r);
  if (!id) {
    write_err(w, r, 403, "forbidden", "only an approved phone can turn on notifications");
    return;
  }
  auto body = read_object(r, {.max = kPushBody, .first = true, .null = true});
  if (!body) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  auto reg = registration(*body);
  if (!reg) {
    write_err(w, r, 400, "bad_request", reg.error().message());
    return;
  }
  if (Status st = deps_.keeper->push_store().set_push(id->id, *reg); !st) {
    if (!phones_unchanged(w, r, st.error())) write_err(w, r, 500, "daemon", "could not save notifications");
    return;
  }
  if (deps_.rouse) deps_.rouse();
  write_json(w, 200, nlohmann::json{{"ok", true}});
}

void Phones::push_settings(net::ResponseWriter& w, net::Request& r) {
  std::optional<pair::Push> p;
  if (auto id = who(r); id) p = deps_.keeper->push_store().push_of(id->id);
  nlohmann::ordered_json body;
  body["on"] = p.has_value();
  body["token"] = p ? p->token : "";
  body["env"] = p ? p->env : "";
  body["decides"] = p && p->decides;
  body["action"] = p && p->action;
  body["activity"] = p && !p->activity.empty();
  write_json(w, 200, body);
}

void Phones::push_test(net::ResponseWriter& w, net::Request& r) {
  auto id = approved(r);
  if (!id) {
    write_err(w, r, 403, "forbidden", "only an approved phone can ask for a test");
    return;
  }
  if (!deps_.test_push || !deps_.send_push) {
    write_err(w, r, 503, "unavailable", "This Mac cannot send notifications: its relay link is off.");
    return;
  }
  auto p = deps_.keeper->push_store().push_of(id->id);
  auto key = p ? crypto::base64_decode(p->key) : Result<std::string>(fail("no key"));
  if (!p || !key || key->size() != 32) {
    write_err(w, r, 409, "no_push", "Turn on notifications on this phone first.");
    return;
  }
  std::string name = deps_.computer_name ? deps_.computer_name() : "";
  auto push = deps_.test_push(PushPhone{.token = p->token, .env = p->env, .key = *key}, name);
  if (!push) {
    write_err(w, r, 500, "seal", "The test could not be sealed.");
    return;
  }
  if (!deps_.send_push(*push)) {
    write_err(w, r, 503, "relay", "The relay link is down, so the test did not go.");
    return;
  }
  log().info("push", {{"kind", "test"}, {"sent", 1}});
  write_json(w, 200, nlohmann::json{{"ok", true}});
}

// ---- the relay account ----

std::optional<pair::Identity> Phones::relay_account_caller(net::ResponseWriter& w, const net::Request& r) {
  if (deps_.host_mode || !deps_.relay_account) {
    write_err(w, r, 404, "not_found", "This computer takes its relay account from the Mac that added it.");
    return std::nullopt;
  }
  if (!private_link(r)) {
    write_err(w, r, 403, "forbidden", "Ask on this Mac's Wi-Fi, or with the encrypted link on.");
    return std::nullopt;
  }
  auto id = approved(r);
  if (!id || is_browser(id->name) || id->role != "owner") {
    write_err(w, r, 403, "owner_only", "Only this Mac's owner can see or change its relay account.");
    return std::nullopt;
  }
  return id;
}

bool Phones::relay_joinable(const std::string& id, const std::string& source) const {
  if (source != "own" && source != "phone") return false;
  for (const pair::Device& d : deps_.keeper->device_store().list()) {
    if (d.id != id) return false;
  }
  return true;
}

void Phones::relay_account_get(net::ResponseWriter& w, net::Request& r) {
  auto id = relay_account_caller(w, r);
  if (!id) return;
  RelayAccountInfo info = deps_.relay_account();
  if (info.account.empty()) {
    write_err(w, r, 503, "no_account", "This Mac has no relay account yet. Try again in a moment.");
    return;
  }
  bool shared = false;
  std::string since;
  for (const pair::Device& d : deps_.keeper->device_store().list()) {
    if (d.id != id->id) {
      shared = true;
    } else if (since.empty()) {
      since = d.created;
    }
  }
  std::string set_by = "other";
  if (info.source == "own") {
    set_by = "mac";
  } else if (info.source == "phone" && !info.by.empty() && info.by == id->id) {
    set_by = "you";
  }
  nlohmann::ordered_json body;
  body["account"] = info.account;
  body["joinable"] = relay_joinable(id->id, info.source);
  body["shared"] = shared;
  body["derived"] = info.source != "own" && info.source != "phone";
  body["since"] = since;
  body["setBy"] = set_by;
  // The account is a credential.
  w.header().set("Cache-Control", "no-store");
  write_json(w, 200, body);
}

void Phones::relay_account_post(net::ResponseWriter& w, net::Request& r) {
  auto id = relay_account_caller(w, r);
  if (!id) return;
  if (!deps_.adopt_relay_account) {
    write_err(w, r, 404, "not_found", "This Mac cannot change its relay account.");
    return;
  }
  auto body = read_object(r, {.max = kAccountBody, .first = true, .null = true});
  std::string account;
  bool move = false;
  if (!body || !json::text_member(*body, "account", account) || !json::bool_member(*body, "move", move)) {
    write_err(w, r, 400, "bad_request", "bad body");
    return;
  }
  if (account.size() != 64 || !str::is_lower_hex(account)) {
    write_err(w, r, 400, "bad_request", "account must be 64 lower-case hex digits");
    return;
  }
  RelayAccountInfo info = deps_.relay_account();
  auto answer = [&](bool moved) {
    nlohmann::ordered_json out;
    out["account"] = account;
    out["moved"] = moved;
    w.header().set("Cache-Control", "no-store");
    write_json(w, 200, out);
  };
  if (account == info.account) {
    answer(false);
    return;
  }
  if (!move && !relay_joinable(id->id, info.source)) {
    write_err(w, r, 409, "kept",
              "This Mac keeps its relay account, because it had one before or other phones or browsers use it. "
              "Its owner can move it into yours from its page.");
    return;
  }
  if (Status st = deps_.adopt_relay_account(account, id->id); !st) {
    write_err(w, r, 500, "daemon", "could not save the account");
    return;
  }
  log().info("relay", {{"result", "account handed over"}, {"move", move}});
  if (deps_.phones_changed) deps_.phones_changed();
  answer(true);
}

}  // namespace tolvo::httpapi
