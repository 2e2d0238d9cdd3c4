#pragma once
// The accounts API: who may use the stored agent accounts through the phone and companion
// doors, the account rows and the list, the fallback chain, an account's agent environment,
// and renaming, rekeying and removing an account.
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/accounts/checks.hpp"
#include "internal/accounts/signin_run.hpp"
#include "internal/accounts/store.hpp"
#include "internal/accounts/toolsignin.hpp"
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

    // Sign-ins: the bridge's life (unset: never ends), the environment a login starts from and
    // whether the bridge runs as a host. The running bridge leaves the rest unset.
    std::optional<Context> base;
    std::vector<std::string> environ;
    bool host = false;
    accounts::SignInStarter sign_in_start;  // empty: a pseudo-terminal
    std::chrono::milliseconds sign_in_wait{0}, sign_in_link_wait{0};
    std::function<Status(const Context&, const accounts::Verify&)> sign_in_verify;  // empty: Verify::check
    // Told every sign-in's end: the account id (or "tool:" and the tool) and the state word.
    std::function<void(const std::string&, const std::string&)> after_sign_in;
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

  void account_label(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void account_key(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void account_remove(net::ResponseWriter& w, net::Request& r, const std::string& id);

  // ---- sign-ins: account jobs, the tools' own sign-ins, adding from a phone ----
  bool sign_in_allowed(net::ResponseWriter& w, const net::Request& r) const;
  // Ends the account's sign-in job; true when one was running.
  bool stop_sign_in(const std::string& id);
  void account_login_start(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void account_login_get(net::ResponseWriter& w, net::Request& r);
  void account_login_code(net::ResponseWriter& w, net::Request& r);
  void account_login_cancel(net::ResponseWriter& w, net::Request& r);
  void companion_account_login(net::ResponseWriter& w, net::Request& r);
  void accounts_found(net::ResponseWriter& w, net::Request& r);
  void accounts_add(net::ResponseWriter& w, net::Request& r);
  void tools_get(net::ResponseWriter& w, net::Request& r);
  void tool_sign_in_get(net::ResponseWriter& w, net::Request& r);
  void tool_sign_in_start(net::ResponseWriter& w, net::Request& r);
  void tool_sign_in_code(net::ResponseWriter& w, net::Request& r);
  void tool_sign_in_cancel(net::ResponseWriter& w, net::Request& r);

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

  // ---- sign-ins and adding ----
  struct SignInJob;
  struct ToolJob;
  struct SignInCmd {
    accounts::Flow flow;
    std::string path;
  };
  template <class T>
  using Refusable = std::expected<T, AcpFail>;
  Result<std::string> sign_in_look(const std::string& name) const;
  Refusable<SignInCmd> sign_in_command(const accounts::Account& a) const;
  Refusable<std::shared_ptr<SignInJob>> claim_sign_in_locked(const accounts::Account& a, bool pending);
  Refusable<nlohmann::ordered_json> run_sign_in(const accounts::Account& a, const SignInCmd& cmd,
                                                const std::shared_ptr<SignInJob>& job);
  std::function<Status(const Context&)> sign_in_check(const accounts::Account& a, const std::string& path) const;
  void sign_in_ended(const accounts::Account& a, const accounts::SignInState& s, SignInJob& job);
  void drop_pending(const accounts::Account& a);
  std::shared_ptr<SignInJob> sign_in_for(const std::string& id);
  nlohmann::ordered_json sign_in_body(const std::shared_ptr<SignInJob>& job);
  std::optional<accounts::Account> sign_in_account(net::ResponseWriter& w, const net::Request& r);
  accounts::ToolSignInConfig tool_sign_in_config() const;
  std::optional<AcpFail> tool_claim_locked(const std::string& tool);
  std::optional<accounts::ToolState> tool_state(const std::string& tool);
  nlohmann::ordered_json tool_body(const accounts::ToolState& s);
  Context base() const;
  // Adds the account and keeps its secret (none when empty), or writes the refusal.
  std::optional<accounts::Account> add_kept(net::ResponseWriter& w, const net::Request& r, const accounts::New& n,
                                            const std::string& secret, bool companion);

  // Guards both job tables; held only for look-ups and changes, never across a tool's run.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<SignInJob>> sign_ins_;  // by account id
  std::map<std::string, std::shared_ptr<ToolJob>> tool_sign_ins_;  // by tool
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
