// Adding an account on the companion door: a found or new login, an API key account (its key
// comes later) or an Amazon Bedrock account with its credentials.
#include "internal/accounts/bedrock.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"
#include "internal/httpapi/reply.hpp"
#include "lib/base/strings.hpp"
#include "lib/json/json.hpp"

namespace tolvo::httpapi {

namespace {

std::string text_in(const nlohmann::json& j, const char* key) { return tolvo::json::string_or_empty(j, key); }

}  // namespace

Result<std::pair<accounts::Bedrock, std::string>> bedrock_from(const nlohmann::json& body,
                                                               const std::vector<std::string>& profiles,
                                                               std::string_view place) {
  accounts::Bedrock b{.region = text_in(body, "region"), .model = text_in(body, "model"),
                      .auth = text_in(body, "auth"), .profile = text_in(body, "profile")};
  accounts::Bedrock clean = TRY(accounts::clean_bedrock(b));
  if (clean.auth == "profile") {
    if (std::find(profiles.begin(), profiles.end(), clean.profile) == profiles.end()) {
      return accounts::fail_invalid("Pick a profile " + std::string(place) + "'s AWS settings have.");
    }
    return std::pair{clean, std::string()};
  }
  accounts::AccessKeys keys{text_in(body, "accessKeyId"), text_in(body, "secretAccessKey"),
                            text_in(body, "sessionToken")};
  std::string secret = TRY(accounts::bedrock_secret(clean.auth, text_in(body, "key"), keys));
  return std::pair{clean, std::move(secret)};
}

Result<accounts::Account> Accounts::add_kept(const accounts::New& n, const std::string& secret, bool companion) {
  auto added = deps_.store->add(n);
  if (!added) {
    if (auto inv = accounts::as_invalid(added.error())) return reject(400, "bad_request", inv->msg);
    logger().warn("accounts", {{"result", "not added"}, {"err", added.error()}});
    return reject(500, "accounts", "The account could not be saved on this computer.");
  }
  if (secret.empty()) return *added;
  Status st = deps_.store->keys ? deps_.store->keys->set(added->id, secret)
                                : Status(std::unexpected(Error("accounts: no key store")));
  if (st) return *added;
  // Added and kept are one step for the caller: an account without its credentials goes.
  std::ignore = deps_.store->remove(added->id);
  // The companion sends Bedrock credentials here, a phone also an API key.
  const std::string what = companion ? "credentials" : "key";
  logger().warn("accounts", {{"result", what + " not kept"}});
  if (st.error().is(accounts::ErrKeyTooLong)) {
    return reject(400, "too_long",
                  (companion ? "Those credentials are" : "That key is") +
                      std::string(" too long for the Keychain, so the account was not added."));
  }
  return reject(500, "accounts", "The " + what + " could not be kept on this computer, so the account was not added.");
}

Result<Reply> Accounts::companion_account_add(net::Request& r) {
  TRY_STATUS(accounts_here(r));
  nlohmann::json body = read_object(r, {.max = 16383}).value_or(nlohmann::json());
  if (!body.is_object()) return reject(400, "bad_request", "bad body");
  auto checks = account_checks_now();
  accounts::New n{.provider = std::string(str::trim(text_in(body, "provider"))),
                  .label = text_in(body, "label"),
                  .kind = std::string(str::trim(text_in(body, "kind")))};
  std::string secret;
  if (n.kind == "bedrock") {
    auto got = bedrock_from(body, checks.aws_profiles(), "this Mac");
    if (!got) {
      auto inv = accounts::as_invalid(got.error());
      return reject(400, "bad_request", inv ? inv->msg : "That Amazon Bedrock account was not taken.");
    }
    n.bedrock = got->first;
    secret = std::move(got->second);
  } else if (n.kind == "login") {
    std::string home(str::trim(text_in(body, "home")));
    n.fresh = home.empty() && n.provider != "cursor";
    if (!n.fresh) {
      auto [folder, ok] = accounts::adoptable(n.provider, home, checks);
      if (!ok) {
        return reject(400, "bad_request", "home must be a login this Mac found, \"\" for a new one, or \"default\".");
      }
      n.home = folder;
    }
  }
  auto added = TRY(add_kept(n, secret, true));
  logger().info("accounts", {{"result", "added"}, {"provider", added.provider}, {"kind", added.kind}});
  return Reply::json(200, account_row(added, checks, now(), true));
}

}  // namespace tolvo::httpapi
