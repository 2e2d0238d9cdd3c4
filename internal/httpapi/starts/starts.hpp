#pragma once
// Starting direct threads: POST /api/sessions for agents of this computer, the direct agents
// list, the folders agents may work in, the agents' model lists, and the thread terminals.
// Every start of an agent (a new thread, a synchronous launch, a wake) is prepared, counted
// in the start book and mapped to the answer a phone sees here.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/accounts/checks.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/bins.hpp"
#include "internal/acp/folders.hpp"
#include "internal/acp/runtime.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/refusal.hpp"
#include "lib/base/tasks.hpp"
#include "internal/folders/folders.hpp"
#include "internal/pair/pair.hpp"
#include "internal/term/term.hpp"
#include "lib/base/context.hpp"
#include "lib/base/event.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Rows;  // threads/rows.hpp
class ThreadQueue;  // threads/queue.hpp
class LiveHub;  // hub/live.hpp

class Guards;

// The allowed values of the option choices the desktop app's agents know, by "agent/option".
const std::vector<std::string>* known_choices(std::string_view key);

class Starts {
 public:
  static constexpr std::string_view kName = "starts";
  using Clock = std::chrono::system_clock;
  using Time = Clock::time_point;

  struct Deps {
    std::shared_ptr<acp::Runtime> acp;          // empty: this computer runs no direct agents
    std::shared_ptr<acp::Projects> projects;    // the folders direct threads start in
    std::shared_ptr<accounts::Store> accounts;  // empty: no accounts
    std::shared_ptr<acp::Bins> bins;            // the adapter installer; empty: specs run as given
    std::shared_ptr<term::Manager> terms;       // empty: threads get no terminals
    std::optional<accounts::Checks> checks;     // the computer's probes for the own sign-in
    folders::Places places;                     // the home and data folders the folder rules compare
    std::string term_mark;                      // the mark of the runtime's folder
    std::vector<std::string> term_marks;        // marks whose earlier-named terminals are ours
    std::vector<std::string> environ;           // the bridge's environment, for terminals
    std::vector<std::string> bridge_secrets;    // names no terminal inherits
    bool host_mode = false;
    std::shared_ptr<log::Logger> log;
    std::function<Time()> clock;  // unset: the system clock
    // Replacements (tests): the agent table and the PATH search.
    std::function<std::optional<acp::Spec>(std::string_view)> find;
    std::function<Result<std::string>(const std::string&)> look;
    std::function<accounts::Own(const std::string&)> own_check;
    // Seams filled by the groups that own them; each has a stand-in when unset.
    std::shared_ptr<Rows> rows;  // the threads' rows and heads; unset: answers name the thread only
    // The caller checks of the guest rules. start_guard unset: anyone who passed
    // authentication may start. terminal_allowed unset: only the owner gets a shell.
    Required<std::function<std::optional<Refusal>(const net::Request&)>, "start_guard"> start_guard;
    Required<std::function<bool(const pair::Identity&)>, "terminal_allowed"> terminal_allowed;
    // The environment an agent needs on an account, or its refusal.
    Required<std::function<std::pair<std::vector<std::string>, std::optional<Refusal>>(const accounts::Account&)>,
             "account_env">
        account_env;
    // The models answer for a Bedrock account (its region's catalogue); unset: not built.
    Required<std::function<Result<Reply>(const net::Request&, const accounts::Account&, bool fresh)>,
             "bedrock_models_get">
        bedrock_models_get;
    // A Bedrock account's region catalogue (the cached one unless fresh); unset: not built.
    Required<std::function<std::pair<std::vector<acp::Model>, std::optional<Refusal>>(
                 const Context&, const accounts::Account&, bool fresh)>,
             "bedrock_models">
        bedrock_models;
    // The live hub, asked for a pass after a start; empty: phones see it at the next pass.
    std::shared_ptr<LiveHub> live;
    // The thread queue: a message for a busy thread waits there; empty: it is refused.
    std::shared_ptr<ThreadQueue> queues;
    // The desktop app's projects (rows with "id" and "path"); unset: there are none.
    Required<std::function<Result<nlohmann::json>(const Context&)>, "load_projects"> load_projects;
    // The desktop-app branch of a create, given the body with its text fields trimmed; unset:
    // answered as not built.
    Required<std::function<Result<Reply>(const net::Request&, const nlohmann::json&)>, "pelk_create"> pelk_create;
    // The companion's local-call guard; unset: every companion call meets the plain 404.
    const Guards* guards = nullptr;
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Starts(Deps deps);
  ~Starts();
  Starts(const Starts&) = delete;
  Starts& operator=(const Starts&) = delete;

  // Sets the runtime's wake hook to acp_wake.
  void install_hooks();
  // Ends the boots, wakes and model probes in flight and waits for them; the service's end.
  void close();

  // ---- handlers ----
  Result<Reply> create(net::Request& r);
  void acp_projects_get(net::ResponseWriter& w, net::Request& r);
  void acp_projects_add(net::ResponseWriter& w, net::Request& r);
  void acp_projects_remove(net::ResponseWriter& w, net::Request& r);
  void companion_acp_projects(net::ResponseWriter& w, net::Request& r);
  void companion_acp_projects_remove(net::ResponseWriter& w, net::Request& r);
  // The folders as project rows for the lists that merge them in; empty without a runtime.
  nlohmann::json acp_project_rows();
  Result<Reply> acp_models_get(net::Request& r);
  void acp_model_post(net::ResponseWriter& w, net::Request& r, const acp::SessionPtr& s, const std::string& id);
  void acp_pane_key(net::ResponseWriter& w, net::Request& r, const acp::SessionPtr& s, const std::string& id);

  // ---- agents ----
  struct AgentInfo {
    std::string name;
    bool installed = false;
    std::optional<bool> signed_in;
  };
  std::vector<AgentInfo> acp_agents();
  static nlohmann::ordered_json agent_json(const AgentInfo& a);
  accounts::Own own_login(const std::string& agent);
  Refusal own_signed_out(const std::string& agent);
  std::optional<acp::Spec> acp_spec(std::string_view agent) const;
  Result<std::string> acp_look_path(const std::string& program) const;

  // ---- start book ----
  // Counts a start in flight; the returned function ends it (its first call only).
  std::function<void()> start_begins();
  std::shared_ptr<const Event> starts_idle();
  // No start in flight now: the adapter installer's quiet hook.
  bool acp_quiet();

  // ---- starts ----
  struct Prepared {
    std::string agent;
    acp::Spec spec;
    std::string dir;
    std::optional<accounts::Account> acct;
    acp::Launch launch;
    std::string login;
    std::string via;
    std::chrono::nanoseconds resolve{0};
  };
  std::pair<std::optional<Prepared>, std::optional<Refusal>> acp_prepare(const Context& ctx, const std::string& agent,
                                                                         acp::Spec spec, const std::string& dir,
                                                                         const std::optional<accounts::Account>& acct,
                                                                         acp::Launch launch);
  Refusal acp_fail_for(const Prepared& p, const Error& err) const;
  std::pair<acp::SessionPtr, std::optional<Refusal>> acp_begin(const Context& ctx, const std::string& agent,
                                                               const acp::Spec& spec, const std::string& dir,
                                                               const std::optional<accounts::Account>& acct,
                                                               acp::Launch launch, const std::string& first);
  std::pair<acp::SessionPtr, std::optional<Refusal>> acp_launch(const Context& ctx, const std::string& agent,
                                                                const acp::Spec& spec, const std::string& dir,
                                                                const std::optional<accounts::Account>& acct,
                                                                acp::Launch launch);
  void acp_wake(const acp::SessionPtr& s);
  // Whether a thread going on still has the folder it started in; may set l.folder.
  std::optional<Refusal> acp_goes_on(const acp::SessionPtr& old, acp::Launch& l);
  folders::Allowed acp_run_folder(const std::string& folder) const;
  // Starts a Bedrock thread's agent again on another model of the account's catalogue, resuming
  // its conversation; every refusal leaves the thread on its old process and model.
  std::optional<Refusal> bedrock_model_change(const Context& ctx, const acp::SessionPtr& s,
                                              const accounts::Account& acct, const std::string& model);

  // ---- thread terminals ----
  bool acp_term_start(const Context& ctx, const acp::SessionPtr& s);
  void acp_term_end(const std::string& id);
  bool acp_has_term(const std::string& id);
  // The thread's terminal name for this caller, or "".
  // A terminal on the direct thread's session ("acp-" id), started first when it is missing
  // and the thread is running or asleep; ErrTarget when it has none.
  Result<term::TermPtr> acp_term_open(const Context& ctx, const std::string& id);
  std::string acp_term_for(const net::Request& r, const acp::SessionPtr& s);
  // Keeps the terminals of live threads that survived a restart and ends the others.
  void adopt_thread_terms(const Context& ctx);
  // Sends a terminal's screen text to its thread as a message (queued while it works).
  // The answer of a direct thread handed a terminal's screen text, for the terminals group.
  Result<Reply> acp_attach_screen(const net::Request& r, const std::string& id, const std::string& text);

  // ---- models book ----
  // agent and account name the list; dir is the folder the agent was asked in, or
  // kBedrockDir for a Bedrock account's region catalogue.
  struct ModelsKey {
    std::string agent, account, dir;
    auto operator<=>(const ModelsKey&) const = default;
  };
  // A folder value no real folder can have.
  static inline const std::string kBedrockDir = std::string(1, '\0') + "bedrock";
  struct ModelsSeen {
    Time at{};
    std::vector<acp::Model> models;
    std::string current;
  };
  std::optional<ModelsSeen> models_for(const ModelsKey& k);
  std::optional<ModelsSeen> kept_models(const ModelsKey& k);
  void keep_models(const ModelsKey& k, ModelsSeen seen);
  // Drops every list kept for an account (its settings changed).
  void forget_models(const std::string& account);
  void yield_probes();
  // Single flight and a probe slot for a caller that reads a list itself: (release, again, ok).
  struct Ask {
    std::function<void()> release;
    bool again = false;
    bool ok = false;
  };
  Ask ask_models(const Context& ctx, const ModelsKey& k);

 private:
  struct Probe;
  class Sem;

  Time now() const { return deps_.clock ? deps_.clock() : Clock::now(); }
  std::shared_ptr<log::Logger> logger() const;
  bool signed_in_check(const std::string& provider);
  void acp_boot(const acp::SessionPtr& s, const Prepared& p);
  void after_start(const Prepared& p, const acp::SessionPtr& s, const Status& err, std::chrono::nanoseconds took);
  void after_start_failed(const Prepared& p, const Error& err);
  void refresh();
  nlohmann::json row_for(const net::Request& r, const acp::SessionPtr& s);
  std::optional<Refusal> account_env_for(const accounts::Account& a, std::vector<std::string>& env);
  // The agent a request names (else its account's provider, else claude), its spec and the
  // account, or the refusal to answer.
  struct Pick {
    std::string agent;
    acp::Spec spec;
    std::optional<accounts::Account> acct;
  };
  Result<Pick> pick_agent(const net::Request& r, std::string agent, const std::string& account);
  // The account when the caller may use it, else the refusal to answer.
  Result<accounts::Account> account_for(const net::Request& r, const std::string& id);
  struct Folder {
    std::string folder;
    bool found = false;
    std::optional<Refusal> refusal;
    std::optional<Error> err;
  };
  Folder project_folder(const Context& ctx, const std::string& project);
  Folder acp_folder(const Context& ctx, const std::string& project);
  Result<Reply> acp_create(const net::Request& r, nlohmann::json& body);
  std::string header_for(const acp::State& st);
  std::vector<std::string> term_env(const acp::State& st);
  void term_known(const std::string& id, bool present);

  std::shared_ptr<Probe> probe_models(const ModelsKey& k, const acp::Spec& spec);
  Status run_probe(const ModelsKey& k, const acp::Spec& spec, const std::shared_ptr<Probe>& p);
  void refresh_models(const ModelsKey& k, const acp::Spec& spec);

  const Deps deps_;
  Context life_ = Context::background().child();

  std::mutex mu_;  // the small caches below
  struct OwnRead {
    Time at{};
    accounts::Own own = accounts::Own::Unknown;
  };
  std::map<std::string, OwnRead> own_seen_;
  std::set<std::string> terms_known_;

  std::mutex book_mu_;  // the start book
  int starting_ = 0;
  std::shared_ptr<Event> idle_;

  std::mutex models_mu_;  // the models book
  std::map<ModelsKey, ModelsSeen> seen_;
  std::map<ModelsKey, std::shared_ptr<Event>> asking_;
  std::shared_ptr<Sem> slots_;
  std::map<ModelsKey, std::shared_ptr<Probe>> probes_;
  std::map<std::string, std::shared_ptr<Sem>> agent_slot_;
  std::map<std::pair<std::string, std::string>, Time> probed_;
  std::map<Probe*, Context> running_;

  TaskGroup tasks_;  // boots and probes; joined when the group goes
};

}  // namespace tolvo::httpapi
