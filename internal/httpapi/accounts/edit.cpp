// The action dispatcher and editing an account on both doors: its label, its key, removal.
#include "internal/accounts/bedrock.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

using tolvo::json::string_or_empty;

// Texts or absent; anything else makes the body unreadable.
std::optional<KeyBody> key_body(const nlohmann::json& j) {
  for (const char* k : {"key", "accessKeyId", "secretAccessKey", "sessionToken"}) {
    if (j.contains(k) && !j[k].is_string()) return std::nullopt;
  }
  return KeyBody{string_or_empty(j, "key"), string_or_empty(j, "accessKeyId"), string_or_empty(j, "secretAccessKey"),
                 string_or_empty(j, "sessionToken")};
}

void write_invalid(net::ResponseWriter& w, const net::Request& r, const Error& err, std::string_view fallback) {
  auto inv = accounts::as_invalid(err);
  write_err(w, r, 400, "bad_request", inv ? std::string_view(inv->msg) : fallback);
}

bool control_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

Result<std::string> clean_api_key(std::string_view key) {
  auto k = str::trim(key);
  if (k.empty()) return accounts::fail_invalid("The key is empty.");
  if (k.size() > 4096) return accounts::fail_invalid("That key is too long.");
  if (control_char(k)) return accounts::fail_invalid("A key is one line, with no control characters.");
  return std::string(k);
}

}  // namespace

Result<std::string> key_secret(const accounts::Account& a, const KeyBody& b) {
  if (a.kind == "bedrock") {
    if (!a.bedrock || a.bedrock->auth == "profile") {
      return accounts::fail_invalid("An AWS profile keeps its own credentials on this computer.");
    }
    if ((a.bedrock->auth == "keys" && !b.key.empty()) || (a.bedrock->auth == "apikey" && b.access_keys_given())) {
      return accounts::fail_invalid("Send the account's own kind of credentials.");
    }
    return accounts::bedrock_secret(a.bedrock->auth, b.key,
                                    accounts::AccessKeys{b.access_key_id, b.secret_access_key, b.session_token});
  }
  if (a.kind == "apikey") {
    if (b.access_keys_given()) return accounts::fail_invalid("An API key account takes one key.");
    return clean_api_key(b.key);
  }
  return accounts::fail_invalid("Only an API key account takes a key.");
}

void Accounts::accounts_action(net::ResponseWriter& w, net::Request& r) {
  std::string aid = r.path_value("aid"), action = r.path_value("action");
  // "receive" is looked at before any action: its second segment is a copy code.
  if (aid == "receive") return accounts_receive_open(w, r, action);
  if (action == "seal") return account_seal(w, r, aid);
  if (action == "portable") return account_portable_start(w, r, aid);
  if (action == "login") return account_login_start(w, r, aid);
  if (action == "label") return account_label(w, r, aid);
  if (action == "key") return account_key(w, r, aid);
  if (action == "remove") return account_remove(w, r, aid);
  write_err(w, r, 404, "not_found", "There is no such account action.");
}

std::optional<accounts::Account> Accounts::save_label(net::ResponseWriter& w, const net::Request& r,
                                                      const accounts::Account& a, const std::string& label) {
  auto got = deps_.store->set_label(a.id, label);
  if (got) return *got;
  if (auto inv = accounts::as_invalid(got.error())) {
    write_err(w, r, 400, "bad_request", inv->msg);
  } else if (got.error().is(accounts::ErrNotFound)) {
    write_err(w, r, 404, "not_found", "There is no such account.");
  } else {
    logger().warn("accounts", {{"result", "label not saved"}, {"err", got.error()}});
    write_err(w, r, 500, "accounts", "The account could not be saved on this computer.");
  }
  return std::nullopt;
}

void Accounts::account_label(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  auto a = account_for(w, r, id);
  if (!a) return;
  auto body = read_object(r, {.max = 8192 - 1, .keys = {"label"}});
  if (!body || !(*body)["label"].is_string()) {
    return write_err(w, r, 400, "bad_request", "label is required");
  }
  auto saved = save_label(w, r, *a, (*body)["label"].get<std::string>());
  if (!saved) return;
  write_json(w, 200, nlohmann::ordered_json{{"account", account_row(*saved, account_checks_now(), now(), false)}});
}

void Accounts::companion_account_label(net::ResponseWriter& w, net::Request& r) {
  auto a = companion_account(w, r);
  if (!a) return;
  auto body = read_object(r, {.max = 4096 - 1});
  if (!body) return write_err(w, r, 400, "bad_request", "bad body");
  auto saved = save_label(w, r, *a, string_or_empty(*body, "label"));
  if (!saved) return;
  auto row = account_row(*saved, account_checks_now(), now(), true);
  // "ok" sorts between "made" and "portable".
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (auto& [k, v] : row.items()) {
    if (k == "portable") out["ok"] = true;
    out[k] = v;
  }
  write_json(w, 200, out);
}

bool Accounts::keep_key(net::ResponseWriter& w, const net::Request& r, const accounts::Account& a,
                        const std::string& secret) {
  Status st = deps_.store->keys ? deps_.store->keys->set(a.id, secret)
                                : Status(std::unexpected(Error("accounts: no key store")));
  if (!st) {
    // Neither the failure's text nor the secret: a key store may echo what it was given.
    logger().warn("accounts", {{"result", "key not kept"}});
    if (st.error().is(accounts::ErrKeyTooLong)) {
      write_err(w, r, 400, "too_long", "That key is too long for the Keychain.");
    } else {
      write_err(w, r, 500, "accounts", "The key could not be kept on this computer.");
    }
    return false;
  }
  logger().info("accounts", {{"result", "key kept"}, {"provider", a.provider}});
  return true;
}

void Accounts::account_key(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  if (!accounts_allowed(w, r)) return;
  if (!deps_.via_channel || !deps_.via_channel(r)) {
    return write_err(w, r, 403, "private_link",
                     "Sending a key from the phone needs the end-to-end link. Join the Mac's Wi-Fi once to set it up.");
  }
  auto a = account_for(w, r, id);
  if (!a) return;
  auto body = read_object(r, {.max = 16384 - 1, .keys = {"key", "accessKeyId", "secretAccessKey", "sessionToken"}});
  std::optional<KeyBody> kb;
  if (body) kb = key_body(*body);
  if (!kb) return write_err(w, r, 400, "bad_request", "The key was not readable.");
  auto secret = key_secret(*a, *kb);
  if (!secret) return write_invalid(w, r, secret.error(), "Those credentials were not taken.");
  if (!keep_key(w, r, *a, *secret)) return;
  write_json(w, 200, nlohmann::ordered_json{{"account", account_row(*a, account_checks_now(), now(), false)},
                                            {"ok", true}});
}

void Accounts::companion_account_key(net::ResponseWriter& w, net::Request& r) {
  auto a = companion_account(w, r);
  if (!a) return;
  auto body = read_object(r, {.max = 16384 - 1});
  std::optional<KeyBody> kb;
  if (body) kb = key_body(*body);
  if (!kb) return write_err(w, r, 400, "bad_request", "bad body");
  auto secret = key_secret(*a, *kb);
  if (!secret) return write_invalid(w, r, secret.error(), "Those credentials were not taken.");
  if (!keep_key(w, r, *a, *secret)) return;
  write_json(w, 200, nlohmann::ordered_json{{"ok", true}});
}

bool Accounts::remove_account(net::ResponseWriter& w, const net::Request& r, const accounts::Account& a) {
  stop_sign_in(a.id);  // a sign-in of an account that is gone has nothing to keep
  auto got = deps_.store->remove(a.id);
  if (got) return true;
  if (got.error().is(accounts::ErrNotFound)) {
    write_err(w, r, 404, "not_found", "There is no such account.");
  } else {
    logger().warn("accounts", {{"result", "account not removed"}, {"err", got.error()}});
    write_err(w, r, 500, "accounts", "The account could not be removed on this computer.");
  }
  return false;
}

void Accounts::account_remove(net::ResponseWriter& w, net::Request& r, const std::string& id) {
  auto a = account_for(w, r, id);
  if (!a) return;
  auto body = read_object(r, {.max = 8192 - 1, .keys = {"anyway"}});
  if (!body || (body->contains("anyway") && !(*body)["anyway"].is_boolean())) {
    return write_err(w, r, 400, "bad_request", "bad body");
  }
  bool anyway = body->value("anyway", false);
  int n = thread_counts()[a->id];
  if (n > 0 && !anyway) {
    std::string msg = n == 1 ? "A running thread uses this account. Once it is removed, that thread cannot resume on it."
                             : std::to_string(n) +
                                   " running threads use this account. Once it is removed, they cannot resume on it.";
    return write_json(w, 409, nlohmann::ordered_json{{"error", "in_use"}, {"message", msg}, {"threads", n}});
  }
  if (!remove_account(w, r, *a)) return;
  write_json(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Accounts::companion_account_remove(net::ResponseWriter& w, net::Request& r) {
  auto a = companion_account(w, r);
  if (!a) return;
  if (!remove_account(w, r, *a)) return;
  write_json(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace tolvo::httpapi
