#pragma once
// The accounts API: who may use the stored agent accounts through the phone and companion
// doors, the account rows and the list, the fallback chain, an account's agent environment,
// and renaming, rekeying and removing an account; copying an account to another computer and
// the token a Claude login travels as; moving a direct thread to another account, by hand or
// at a usage limit; and the book of limits read from panes with its automatic "continue".
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/accounts/checks.hpp"
#include "internal/accounts/ledger.hpp"
#include "internal/accounts/meters.hpp"
#include "internal/accounts/signin_run.hpp"
#include "internal/accounts/store.hpp"
#include "internal/accounts/toolsignin.hpp"
#include "internal/accounts/receive.hpp"
#include "internal/accounts/token.hpp"
#include "internal/acp/runtime.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/refusal.hpp"
#include "lib/base/tasks.hpp"
#include "internal/limits/limits.hpp"
#include "internal/pane/limit.hpp"
#include "internal/queue/queue.hpp"
#include "lib/base/time.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Rows;  // threads/rows.hpp
class ThreadQueue;  // threads/queue.hpp
class LiveHub;  // hub/live.hpp

// ---- copies, tokens, switches and the limits book: the pieces the group's methods share ----

// What moving a thread needs of the thread routes and the start code; a test may leave any
// hook unset, the serve wiring sets the required ones.
struct ThreadMoves {
  static constexpr bool kHooks = true;  // the start-up check reads its required hooks
  // The synchronous start of a direct thread on an account; unset: no thread can start.
  Required<std::function<std::pair<acp::SessionPtr, std::optional<Refusal>>(
               const Context&, const std::string& agent, const acp::Spec&, const std::string& dir,
               const std::optional<accounts::Account>&, acp::Launch)>,
           "launch">
      launch;
  Required<std::function<std::optional<acp::Spec>(std::string_view)>, "spec"> spec;  // unset: acp::find
  Required<std::function<std::optional<Refusal>(const acp::SessionPtr&, acp::Launch&)>, "goes_on"> goes_on;
  // The switching mark a resume takes too; unset: a mark of this group's own.
  Required<std::function<bool(const std::string&)>, "claim"> claim;
  Required<std::function<void(const std::string&)>, "release"> release;
  std::shared_ptr<Rows> rows;  // goals and the row a caller sees
  std::function<std::string(const acp::SessionPtr&)> project;
  std::shared_ptr<ThreadQueue> queues;                      // empty: no queue moves along
  Required<std::function<void(const std::string&)>, "term_end"> term_end;  // bare id
  std::shared_ptr<LiveHub> live;                            // empty: phones see it at the next pass
  std::function<std::string(std::string_view)> redact;      // agent texts for phones
  // Told each automatic decision: the bare id and the reason no switch happened (none: moved).
  std::function<void(const std::string&, const std::optional<std::string>&)> after_auto_switch;
};

// A usage limit read from a desktop-app session's pane, and what the automatic resume did.
struct LimitSeen {
  std::string text;
  timefmt::Time until{};  // zero: the pane named no reset time
  timefmt::Time tried{};  // zero: no resume sent yet
  bool failed = false;
};

// The limits seen per thread, in memory only.
class LimitBook {
 public:
  // Keeps an entry with the same text, unless it names another reset once the entry's own has
  // passed and no resume is pending: that is the next limit. Other text starts afresh.
  LimitSeen note(const std::string& id, const pane::Limit& l, timefmt::Time now);
  std::optional<LimitSeen> get(const std::string& id);
  void change(const std::string& id, const std::function<void(LimitSeen&)>& fn);
  void drop(const std::string& id);
  void keep(const std::set<std::string>& ids);

 private:
  std::mutex mu_;
  std::map<std::string, LimitSeen> seen_;
};
// Writes "limited" and "resumeFailed" into a thread's row.
void limit_row(nlohmann::json& row, const LimitSeen& e);
// Whether a failed daemon send may still have arrived (a time-out, or the link lost after writing).
bool may_have_sent(const Error& err);

// The account a thread runs on as a switch sees it.
struct ThreadAccount {
  std::string id, provider, kind;
};
// What the automatic switch weighs, read once from the thread and the store.
struct LimitFacts {
  bool has_store = false;
  std::optional<acp::Limit> limit;
  bool known_agent = false;
  bool account_found = false;
  bool auto_switch = false;
  std::string started_by_role;
  std::string continued_to, continued_why;
  timefmt::Time started{}, now{};
};
// The reason no switch is tried for these facts, in the order the tests are made; none: go on.
// The account is marked limited between the account test and the switch setting, by the caller.
std::optional<std::string> no_switch_before_mark(const LimitFacts& f);
std::optional<std::string> no_switch_after_mark(const LimitFacts& f);
// The first chain id that is another, ready account not sharing the current plan's limit.
std::optional<std::string> switch_candidate(const std::vector<std::string>& chain,
                                            const std::vector<accounts::Account>& all,
                                            const std::map<std::string, std::string>& statuses,
                                            const ThreadAccount& current);
class Accounts;
// Sets the runtime's usage-limit hook to the group's acp_limit_hit, for as long as it lives.
void install_limit_hook(const std::shared_ptr<Accounts>& g);
// An account's plain bundle for a sealed box; the bundle's secret bytes are wiped either way.
Result<std::string> bundle_plain(accounts::Bundle& b);

class Accounts {
 public:
  static constexpr std::string_view kName = "accounts";
  struct Deps {
    std::shared_ptr<accounts::Store> store;  // empty: this computer keeps no accounts
    std::shared_ptr<acp::Runtime> acp;       // empty: no thread counts
    std::optional<accounts::Checks> checks;  // a preset of the probes; installed is filled here
    // The PATH search of the agents' programs.
    Required<std::function<Result<std::string>(const std::string&)>, "look"> look;
    // The companion's key; the door compares it with the "X-Pelk-Local" header only.
    Required<std::function<std::string()>, "local_key"> local_key;
    // The call came through the caller's end-to-end channel.
    Required<std::function<bool(const net::Request&)>, "via_channel"> via_channel;
    std::function<timefmt::Time()> clock;  // unset: the system clock
    std::shared_ptr<log::Logger> log;

    // Sign-ins: the bridge's life (unset: never ends), the environment a login starts from and
    // whether the bridge runs as a host. The running bridge leaves the rest unset.
    Context base = Context::background();  // also the life of token jobs and automatic switches
    std::vector<std::string> environ;      // also the token command's
    bool host_mode = false;                // also: no browser here to finish a token in
    accounts::SignInStarter sign_in_start;  // empty: a pseudo-terminal
    std::chrono::milliseconds sign_in_wait{0}, sign_in_link_wait{0};
    std::function<Status(const Context&, const accounts::Verify&)> sign_in_verify;  // empty: Verify::check
    // Told every sign-in's end: the account id (or "tool:" and the tool) and the state word.
    std::function<void(const std::string&, const std::string&)> after_sign_in;
    // ---- copies, tokens, switches and the limits book ----
    // For messages; unset or empty: "this computer".
    Required<std::function<std::string()>, "computer_name"> computer_name;
    accounts::Runtime runtime;                   // the bridge's own secret names
    accounts::TokenRunner token_run;             // unset: a pseudo-terminal
    const RE2* token_pattern = nullptr;          // unset: the token's own shape
    std::function<void(const std::string& id, const Status&)> after_portable;
    ThreadMoves moves;
    std::shared_ptr<limits::Prefs> limits;  // empty: no auto-resume setting
    Required<std::function<void()>, "kick"> kick;  // the live hub's immediate pass
    // A message to a desktop-app session through its daemon.
    Required<std::function<Status(const Context&, const std::string& id, const std::string& text, bool enter)>,
             "send_message">
        send_message;
    // ---- usage (usage.cpp) ----
    std::shared_ptr<accounts::Ledger> usage;   // empty: no days are counted
    std::shared_ptr<accounts::Meters> meters;  // empty: no plan meters are read
  };

  explicit Accounts(Deps deps);
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // ---- guards: true, or the refusal is written ----
  bool accounts_allowed(net::ResponseWriter& w, const net::Request& r) const;
  std::optional<accounts::Account> account_for(net::ResponseWriter& w, const net::Request& r,
                                               std::string_view id) const;
  bool accounts_local(net::ResponseWriter& w, const net::Request& r) const;
  // The same check, as the refusal to answer.
  Status accounts_here(const net::Request& r) const;
  std::optional<accounts::Account> companion_account(net::ResponseWriter& w, const net::Request& r) const;
  accounts::Checks account_checks_now() const;

  // ---- rows ----
  nlohmann::ordered_json account_row(const accounts::Account& a, const accounts::Checks& c, timefmt::Time now,
                                     bool companion) const;
  nlohmann::ordered_json accounts_body(bool companion) const;
  std::map<std::string, int> thread_counts() const;

  // ---- environment ----
  std::pair<std::vector<std::string>, std::optional<Refusal>> account_env(const accounts::Account& a) const;
  std::pair<std::string, std::optional<Refusal>> account_secret(const accounts::Account& a) const;

  // ---- handlers ----
  void accounts_get(net::ResponseWriter& w, net::Request& r);
  void accounts_chain(net::ResponseWriter& w, net::Request& r);
  void accounts_action(net::ResponseWriter& w, net::Request& r);
  void companion_accounts(net::ResponseWriter& w, net::Request& r);
  void companion_account_chain(net::ResponseWriter& w, net::Request& r);
  Result<Reply> companion_account_add(net::Request& r);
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
  // ---- copies, tokens, switches and the limits book ----
  const Deps& deps() const { return deps_; }
  // Copies between computers: only the owner, only over the owner's end-to-end channel.
  bool copy_allowed(net::ResponseWriter& w, const net::Request& r) const;
  std::string copy_name() const;
  accounts::Receives& account_receives();
  void accounts_receive(net::ResponseWriter& w, net::Request& r);
  void account_seal(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void accounts_receive_open(net::ResponseWriter& w, net::Request& r, const std::string& code);
  // The token a Claude login travels as: one job at a time.
  void account_portable_start(net::ResponseWriter& w, net::Request& r, const std::string& id);
  void account_portable_get(net::ResponseWriter& w, net::Request& r);
  void companion_portable_start(net::ResponseWriter& w, net::Request& r);
  void companion_portable_get(net::ResponseWriter& w, net::Request& r);
  nlohmann::ordered_json portable_state(const accounts::Account& a);
  // Moving a direct thread to another account.
  struct Switched {
    acp::SessionPtr thread;
    bool same_vendor = false;
  };
  void acp_switch(net::ResponseWriter& w, net::Request& r, const acp::SessionPtr& s, const std::string& id);
  std::expected<Switched, Refusal> switch_acp(const Context& ctx, const acp::SessionPtr& old,
                                              const accounts::Account& to, const std::string& cause);
  std::optional<ThreadAccount> thread_account(const acp::State& st) const;
  std::vector<acp::Entry> thread_entries(const acp::SessionPtr& old) const;
  bool claim_switch(const std::string& bare);
  void release_switch(const std::string& bare);
  // The runtime's usage-limit hook and its decision; the reason it did not move the thread.
  void acp_limit_hit(const acp::SessionPtr& s);
  std::optional<std::string> auto_switch(const acp::SessionPtr& s);
  bool first_try(const std::string& bare, timefmt::Time seen);
  void forget_try(const std::string& bare, timefmt::Time seen);
  // Limits read from panes, and the hub's automatic "continue" once they pass.
  LimitBook& limits_seen() { return book_; }
  void note_limit(const std::string& id, std::string_view pane_text, nlohmann::json& row);
  // One hub pass: true while a listed thread still waits for its resume.
  bool limits_resume(const Context& ctx, std::vector<nlohmann::json>& rows, timefmt::Time now);
  void limits_get(net::ResponseWriter& w, net::Request& r);
  void limits_post(net::ResponseWriter& w, net::Request& r);
  void companion_limits(net::ResponseWriter& w, net::Request& r);

 private:
  struct PortableJob {
    std::string account, state, message;
    timefmt::Time until{};
  };
  void start_portable(net::ResponseWriter& w, const net::Request& r, const accounts::Account& a);
  void make_portable(std::shared_ptr<PortableJob> job, accounts::Account a, std::vector<std::string> argv,
                     std::vector<std::string> env);
  std::optional<accounts::Account> portable_account(net::ResponseWriter& w, const net::Request& r);
  // A loopback caller with the local key in its header; otherwise the plain 404 is written.
  bool local_door(net::ResponseWriter& w, const net::Request& r) const;
  // The part of a switch after the mark and the freeze.
  std::expected<Switched, Refusal> hand_over(const Context& ctx, const acp::SessionPtr& old, const acp::State& st,
                                             const accounts::Account& to, const std::string& cause);

  std::mutex mu_;  // the receipt book's making, the token job, the marks and the tries below
  std::unique_ptr<accounts::Receives> receives_;
  std::shared_ptr<PortableJob> portable_;
  std::set<std::string> switching_;
  std::map<std::string, timefmt::Time> acp_auto_;
  LimitBook book_;
  TaskGroup tasks_;  // token jobs; joined when the group goes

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

  const Deps deps_;

  // ---- sign-ins and adding ----
  struct SignInJob;
  struct ToolJob;
  struct SignInCmd {
    accounts::Flow flow;
    std::string path;
  };
  template <class T>
  using Refusable = std::expected<T, Refusal>;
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
  std::optional<Refusal> tool_claim_locked(const std::string& tool);
  std::optional<accounts::ToolState> tool_state(const std::string& tool);
  nlohmann::ordered_json tool_body(const accounts::ToolState& s);
  Context base() const;
  // Adds the account and keeps its secret (none when empty), or the refusal to answer.
  Result<accounts::Account> add_kept(const accounts::New& n, const std::string& secret, bool companion);

  // Guards both job tables; held only for look-ups and changes, never across a tool's run.
  std::mutex jobs_mu_;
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
