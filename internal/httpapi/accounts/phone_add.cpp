// Adding an account from the phone: what this computer offers (found logins, the tools, the AWS
// profiles), and the add itself, which starts the sign-in of a login that needs one.
#include <algorithm>

#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/accounts/signins.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/body.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi {

namespace {

// The keys of the phone's add body; "signIn" is the one that is not a text.
constexpr const char* kAddKeys[] = {"provider", "label",     "kind", "home", "region",          "model",
                                    "auth",     "profile",   "key",  "accessKeyId", "secretAccessKey",
                                    "sessionToken"};

std::optional<nlohmann::json> add_body(net::Request& r) {
  auto raw = read_capped(r, 16384);
  if (!raw) return std::nullopt;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  for (const auto& [k, v] : j.items()) {
    if (k == "signIn") {
      if (!v.is_boolean()) return std::nullopt;
      continue;
    }
    if (std::find(std::begin(kAddKeys), std::end(kAddKeys), k) == std::end(kAddKeys) || !v.is_string()) {
      return std::nullopt;
    }
  }
  return j;
}

std::string text_at(const nlohmann::json& j, const char* key) { return j.value(key, std::string()); }

bool given(const nlohmann::json& j, std::initializer_list<const char*> keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const char* k) { return !text_at(j, k).empty(); });
}

}  // namespace

void Accounts::accounts_found(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto checks = account_checks_now();
  nlohmann::ordered_json found = nlohmann::ordered_json::array();
  for (const auto& f : deps_.store->found(checks)) found.push_back(accounts::to_json(f));
  nlohmann::ordered_json agents = nlohmann::ordered_json::array();
  for (const auto& p : accounts::kProviders) {
    // Only asks whether a new login could sign in; nothing starts.
    bool can = sign_in_command(accounts::Account{.provider = p, .kind = "login"}).has_value();
    agents.push_back(nlohmann::ordered_json{{"installed", checks.has_tool(p)}, {"provider", p}, {"signIn", can}});
  }
  write_json(w, 200, nlohmann::ordered_json{{"agents", agents}, {"awsProfiles", checks.aws_profiles()}, {"found", found}});
}

void Accounts::accounts_add(net::ResponseWriter& w, net::Request& r) {
  if (!sign_in_allowed(w, r)) return;
  auto body = add_body(r);
  if (!body) return write_err(w, r, 400, "bad_request", "The account to add was not readable.");
  const nlohmann::json& b = *body;
  auto checks = account_checks_now();
  accounts::New n{.provider = std::string(str::trim(text_at(b, "provider"))),
                  .label = text_at(b, "label"),
                  .kind = std::string(str::trim(text_at(b, "kind")))};
  bool sign_in = b.value("signIn", false);
  bool access_keys = given(b, {"accessKeyId", "secretAccessKey", "sessionToken"});
  if (n.kind != "bedrock" && (access_keys || given(b, {"region", "model", "auth", "profile"}))) {
    return write_err(w, r, 400, "bad_request", "Only an Amazon Bedrock account takes AWS settings.");
  }
  std::string secret;
  if (n.kind == "login") {
    if (!text_at(b, "key").empty()) return write_err(w, r, 400, "bad_request", "A login takes no key.");
    std::string home(str::trim(text_at(b, "home")));
    // Cursor keeps one login for each user: an empty home names that one.
    n.fresh = home.empty() && n.provider != "cursor";
    if (n.fresh && !sign_in) return write_err(w, r, 400, "bad_request", "A new login is added by signing in to it.");
    if (!n.fresh) {
      auto [folder, ok] = accounts::adoptable(n.provider, home, checks);
      if (!ok) {
        return write_err(w, r, 400, "bad_request",
                         "home must be a login this computer found, \"\" for a new one, or \"default\".");
      }
      n.home = folder;
    }
  } else if (n.kind == "apikey") {
    auto key = key_secret(accounts::Account{.kind = "apikey"}, KeyBody{.key = text_at(b, "key")});
    if (!key) {
      auto inv = accounts::as_invalid(key.error());
      return write_err(w, r, 400, "bad_request", inv ? inv->msg : "The key is empty.");
    }
    secret = std::move(*key);
  } else if (n.kind == "bedrock") {
    if (!text_at(b, "home").empty() || sign_in) {
      return write_err(w, r, 400, "bad_request",
                       "An Amazon Bedrock account does not sign in here. It uses its AWS key, access keys or profile.");
    }
    std::string auth = text_at(b, "auth");
    bool key = !text_at(b, "key").empty();
    if ((auth == "profile" && (key || access_keys)) || (auth == "apikey" && access_keys) || (auth == "keys" && key)) {
      return write_err(w, r, 400, "bad_request", "Send only the credentials this way of signing in takes.");
    }
    auto got = bedrock_from(b, checks.aws_profiles(), "this computer");
    if (!got) {
      auto inv = accounts::as_invalid(got.error());
      return write_err(w, r, 400, "bad_request", inv ? inv->msg : "That Amazon Bedrock account was not taken.");
    }
    n.bedrock = got->first;
    secret = std::move(got->second);
  } else {
    return write_err(w, r, 400, "bad_request", "kind must be login, apikey or bedrock.");
  }

  std::optional<SignInCmd> cmd;
  if (n.kind == "login" && sign_in && (n.fresh || !checks.signed_in(n.provider, n.home))) {
    auto got = sign_in_command(accounts::Account{.provider = n.provider, .kind = "login", .home = n.home});
    if (!got) return write_refusal(w, r, got.error());
    cmd = std::move(*got);
    n.pending = true;
  }
  auto added = add_kept(n, secret, false);
  std::fill(secret.begin(), secret.end(), '\0');
  if (!added) return write_failure(w, r, added.error());
  if (cmd) {
    auto claimed = [&] {
      std::lock_guard g(jobs_mu_);
      return claim_sign_in_locked(*added, true);
    }();
    if (!claimed) {
      drop_pending(*added);
      return write_refusal(w, r, claimed.error());
    }
    auto job = *claimed;
    auto row = account_row(*added, checks, now(), false);
    auto started = run_sign_in(*added, *cmd, job);
    if (!started) return write_refusal(w, r, started.error());
    return write_no_store(w, 200, nlohmann::ordered_json{{"account", row}, {"signIn", *started}});
  }
  logger().info("accounts", {{"result", "added"}, {"provider", added->provider}, {"kind", added->kind}});
  write_json(w, 200, nlohmann::ordered_json{{"account", account_row(*added, checks, now(), false)}});
}

}  // namespace tolvo::httpapi
