// The account row, the accounts list with its thread counts, the fallback chain and the agent
// environment of an account.
#include "internal/accounts/bedrock.hpp"
#include "internal/accounts/env.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "internal/httpapi/answers.hpp"
#include "internal/httpapi/body.hpp"

namespace tolvo::httpapi {

bool Accounts::portable_has(const accounts::Account& a) const {
  if (a.provider != "claude" || a.kind != "login" || !deps_.store->portable) return false;
  return deps_.store->portable->has(a.id);
}

nlohmann::ordered_json Accounts::account_row(const accounts::Account& a, const accounts::Checks& c,
                                             timefmt::Time now, bool companion) const {
  auto [status, until] = deps_.store->status(a, c, now);
  nlohmann::ordered_json row = nlohmann::ordered_json::object();
  if (a.bedrock) {
    nlohmann::ordered_json b = {{"auth", a.bedrock->auth}, {"model", a.bedrock->model}};
    if (companion) b["profile"] = a.bedrock->profile;
    b["region"] = a.bedrock->region;
    row["bedrock"] = std::move(b);
  }
  row["default"] = a.is_default();
  if (companion) row["home"] = a.home;
  row["id"] = a.id;
  row["kind"] = a.kind;
  row["label"] = a.label;
  row["made"] = a.made;
  row["portable"] = portable_has(a);
  row["provider"] = a.provider;
  row["status"] = status;
  row["until"] = status == "limited" ? timefmt::rfc3339_seconds(until) : std::string();
  if (auto usage = usage_headline(a, now)) row["usage"] = std::move(*usage);
  return row;
}

std::map<std::string, int> Accounts::thread_counts() const {
  std::map<std::string, int> out;
  if (!deps_.acp) return out;
  for (const auto& s : deps_.acp->sessions()) {
    auto st = s->state();
    if ((st.live || st.starting || st.asleep) && !st.account.empty()) out[st.account]++;
  }
  return out;
}

nlohmann::ordered_json Accounts::accounts_body(bool companion) const {
  auto checks = account_checks_now();
  auto t = now();
  auto counts = thread_counts();
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& a : deps_.store->list()) {
    auto row = account_row(a, checks, t, companion);
    if (auto it = counts.find(a.id); it != counts.end() && it->second > 0) {
      // "threads" sorts between "status" and "until".
      nlohmann::ordered_json sorted = nlohmann::ordered_json::object();
      for (auto& [k, v] : row.items()) {
        if (k == "until") sorted["threads"] = it->second;
        sorted[k] = v;
      }
      row = std::move(sorted);
    }
    rows.push_back(std::move(row));
  }
  nlohmann::ordered_json body = {{"accounts", std::move(rows)}, {"autoSwitch", deps_.store->auto_switch()}};
  if (companion) body["awsProfiles"] = checks.aws_profiles();
  body["chain"] = deps_.store->chain();
  if (companion) {
    nlohmann::ordered_json found = nlohmann::ordered_json::array();
    for (const auto& f : deps_.store->found(checks)) found.push_back(accounts::to_json(f));
    body["found"] = std::move(found);
  }
  return body;
}

void Accounts::accounts_get(net::ResponseWriter& w, net::Request& r) {
  if (!accounts_allowed(w, r)) return;
  write_json(w, 200, accounts_body(false));
}

void Accounts::companion_accounts(net::ResponseWriter& w, net::Request& r) {
  if (!accounts_local(w, r)) return;
  write_json(w, 200, accounts_body(true));
}

void Accounts::accounts_chain(net::ResponseWriter& w, net::Request& r) {
  if (!accounts_allowed(w, r)) return;
  save_chain(w, r, false);
}

void Accounts::companion_account_chain(net::ResponseWriter& w, net::Request& r) {
  if (!accounts_local(w, r)) return;
  save_chain(w, r, true);
}

void Accounts::save_chain(net::ResponseWriter& w, net::Request& r, bool companion) {
  auto read = read_object(r, {.max = kSmallBody, .null = true, .keys = {"chain", "autoSwitch"},
                               .values = BodyRules::Values::NotNull});
  nlohmann::json body = read.value_or(nlohmann::json());
  std::vector<std::string> ids;
  bool ok = read && body.contains("chain") && body["chain"].is_array();
  if (ok && body.contains("autoSwitch")) ok = body["autoSwitch"].is_boolean();
  if (ok) {
    for (const auto& v : body["chain"]) {
      if (!v.is_string()) ok = false;
      else ids.push_back(v.get<std::string>());
    }
  }
  if (!ok) return write_err(w, r, 400, "bad_request", "chain must be a list of account ids");
  std::optional<bool> auto_switch;
  if (body.contains("autoSwitch")) auto_switch = body["autoSwitch"].get<bool>();
  if (auto st = deps_.store->set_chain(ids, auto_switch); !st) {
    if (auto inv = accounts::as_invalid(st.error())) return write_err(w, r, 400, "bad_request", inv->msg);
    logger().warn("accounts", {{"result", "chain not saved"}, {"err", st.error()}});
    return write_err(w, r, 500, "accounts", "The accounts could not be saved on this computer.");
  }
  write_json(w, 200, accounts_body(companion));
}

std::pair<std::string, std::optional<Refusal>> Accounts::account_secret(const accounts::Account& a) const {
  if (!a.keyed()) return {"", std::nullopt};
  Result<std::string> got = std::unexpected(Error("accounts: no key store"));
  if (deps_.store && deps_.store->keys) got = deps_.store->keys->get(a.id);
  bool ok = got.has_value() && !got->empty();
  if (ok && a.kind == "bedrock" && a.bedrock && a.bedrock->auth == "keys") ok = accounts::parse_access_keys(*got).second;
  if (ok) return {std::move(*got), std::nullopt};
  std::string msg = a.kind == "token"     ? "That account's token is gone. Copy it here again."
                    : a.kind == "bedrock" ? "That account has no AWS credentials yet. Add them in the companion's Accounts."
                                          : "That account has no API key yet. Add one in the companion's Accounts.";
  return {"", Refusal{409, "missing_key", std::move(msg)}};
}

std::pair<std::vector<std::string>, std::optional<Refusal>> Accounts::account_env(const accounts::Account& a) const {
  if (a.kind == "bedrock") {
    if (!a.bedrock) {
      return {{}, Refusal{409, "missing_key",
                          "That account has lost its Amazon Bedrock settings. Add it again in the companion's Accounts."}};
    }
    if (a.bedrock->auth == "profile") {
      auto names = account_checks_now().aws_profiles();
      if (std::find(names.begin(), names.end(), a.bedrock->profile) == names.end()) {
        return {{}, Refusal{409, "missing_profile", "That account's AWS profile is no longer in this Mac's AWS settings."}};
      }
    }
  }
  auto [secret, refusal] = account_secret(a);
  if (refusal) return {{}, refusal};
  return {accounts::env(a, secret), std::nullopt};
}

}  // namespace tolvo::httpapi
