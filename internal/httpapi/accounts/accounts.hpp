#pragma once
// The accounts API: who may use the stored agent accounts through the phone and companion
// doors, the account rows and the list, the fallback chain, an account's agent environment,
// and renaming, rekeying and removing an account.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/accounts/checks.hpp"
#include "internal/accounts/ledger.hpp"
#include "internal/accounts/meters.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/runtime.hpp"
#include "internal/httpapi/threads/rows.hpp"
#include "lib/base/time.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Accounts {
 public:
  struct Deps {
    std::shared_ptr<accounts::Store> store;  // empty: this computer keeps no accounts
    std::shared_ptr<acp::Runtime> acp;       // empty: no thread counts
    std::optional<accounts::Checks> checks;  // a preset of the probes; installed is filled here
    // The PATH search of the agents' programs.
    std::function<Result<std::string>(const std::string&)> look;
    // The companion's key; the door compares it with the "X-Pelk-Local" header only.
    std::function<std::string()> local_key;
    // The call came through the caller's end-to-end channel.
    std::function<bool(const net::Request&)> via_channel;
    std::function<timefmt::Time()> clock;
    std::shared_ptr<log::Logger> log;
    // ---- usage (usage.cpp) ----
    std::shared_ptr<accounts::Ledger> usage;   // empty: no days are counted
    std::shared_ptr<accounts::Meters> meters;  // empty: no plan meters are read
  };

  explicit Accounts(Deps deps);

  // ---- guards: true, or the refusal is written ----
  bool accounts_allowed(net::ResponseWriter& w, const net::Request& r) const;
  std::optional<accounts::Account> account_for(net::ResponseWriter& w, const net::Request& r,
                                               std::string_view id) const;
  bool accounts_local(net::ResponseWriter& w, const net::Request& r) const;
  std::optional<accounts::Account> companion_account(net::ResponseWriter& w, const net::Request& r) const;
  // A thread on a stored account spends the owner's plan or key: only the owner drives it.
  bool acp_spend_allowed(net::ResponseWriter& w, const net::Request& r, const acp::SessionPtr& s,
                         std::string_view words) const;
  accounts::Checks account_checks_now() const;

  // ---- rows ----
  nlohmann::ordered_json account_row(const accounts::Account& a, const accounts::Checks& c, timefmt::Time now,
                                     bool companion) const;
  nlohmann::ordered_json accounts_body(bool companion) const;
  std::map<std::string, int> thread_counts() const;

  // ---- environment ----
  std::pair<std::vector<std::string>, std::optional<AcpFail>> account_env(const accounts::Account& a) const;
  std::pair<std::string, std::optional<AcpFail>> account_secret(const accounts::Account& a) const;

  // ---- handlers ----
  void accounts_get(net::ResponseWriter& w, net::Request& r);
  void accounts_chain(net::ResponseWriter& w, net::Request& r);
  void accounts_action(net::ResponseWriter& w, net::Request& r);
  void companion_accounts(net::ResponseWriter& w, net::Request& r);
  void companion_account_chain(net::ResponseWriter& w, net::Request& r);
  void companion_account_add(net::ResponseWriter& w, net::Request& r);
  void companion_account_label(net::ResponseWriter& w, net::Request& r);
  void companion_account_key(net::ResponseWriter& w, net::Request& r);
  void companion_account_remove(net::ResponseWriter& w, net::Request& r);

  // ---- usage (usage.cpp): meters, day tallies, headlines and the end-of-turn count ----
  void accounts_usage(net::ResponseWriter& w, net::Request& r);
  void companion_usage(net::ResponseWriter& w, net::Request& r);
  nlohmann::ordered_json usage_body(const Context& ctx, bool fresh) const;
  std::optional<nlohmann::ordered_json> usage_headline(const accounts::Account& a, timefmt::Time now) const;
  // The agent runtime's turn hook: adds the turn to the thread's ledger bucket.
  void acp_turn_used(const acp::SessionPtr& s, const acp::Turn& t) const;
  std::string usage_bucket(const acp::State& st) const;
  void install_turn_hook() const;
  // ---- end of usage ----

  void account_label(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void account_key(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void account_remove(net::ResponseWriter& w, net::Request& r, const std::string& id);

 private:
  timefmt::Time now() const;
  log::Logger& logger() const;
  bool installed(const std::string& tool) const;
  bool portable_has(const accounts::Account& a) const;
  void save_chain(net::ResponseWriter& w, net::Request& r, bool companion);
  std::optional<accounts::Account> save_label(net::ResponseWriter& w, const net::Request& r,
                                              const accounts::Account& a, const std::string& label);
  bool keep_key(net::ResponseWriter& w, const net::Request& r, const accounts::Account& a,
                const std::string& secret);
  bool remove_account(net::ResponseWriter& w, const net::Request& r, const accounts::Account& a);

  Deps deps_;
};

// The four credential fields a new key arrives in.
struct KeyBody {
  std::string key, access_key_id, secret_access_key, session_token;
  bool access_keys_given() const {
    return !access_key_id.empty() || !secret_access_key.empty() || !session_token.empty();
  }
};
// Cleaned Bedrock settings from a body's "region", "model", "auth" and "profile", and the
// secret its credentials give (empty for a profile); place names the computer in refusals.
Result<std::pair<accounts::Bedrock, std::string>> bedrock_from(const nlohmann::json& body,
                                                               const std::vector<std::string>& profiles,
                                                               std::string_view place);
// The secret an account keeps for these credentials, or an accounts Invalid.
Result<std::string> key_secret(const accounts::Account& a, const KeyBody& b);

}  // namespace tolvo::httpapi
