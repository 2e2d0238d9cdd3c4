#pragma once
// One direct thread: an agent process driven over ACP, its transcript, turns, questions and
// usage, kept in its thread log.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/entry.hpp"
#include "internal/acp/limit.hpp"
#include "internal/acp/models.hpp"
#include "internal/acp/permission.hpp"
#include "internal/acp/process.hpp"
#include "internal/acp/signal.hpp"
#include "internal/acp/spec.hpp"
#include "lib/base/tasks.hpp"
#include "internal/acp/threadlog.hpp"
#include "internal/acp/usage.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::acp {

inline const Error ErrBusy = Error::sentinel("acp: a turn is already running");
inline const Error ErrNoMeta = Error::sentinel("acp: transcript has no meta record");
inline const Error ErrStopped = Error::sentinel("acp: the agent is not running");
inline const Error ErrEmpty = Error::sentinel("acp: empty message");
inline const Error ErrFrozen = Error::sentinel("acp: the thread is being moved to another session");
inline const Error ErrNotQuiet = Error::sentinel("acp: the thread is working or waiting for an answer");
inline const Error ErrContinued = Error::sentinel("acp: the thread already continues in another session");
inline const Error ErrNoPrompt = Error::sentinel("acp: no such prompt is waiting");
inline const Error ErrBadOption = Error::sentinel("acp: no such option");
inline const Error ErrFolderMoved = Error::sentinel("acp: the folder moved since it was checked");
inline const Error ErrAuthRequired = Error::sentinel("acp: the agent needs you to sign in");
inline const Error ErrNoResume = Error::sentinel("acp: the agent cannot resume a session");
inline const Error ErrNoMode = Error::sentinel("acp: the agent does not offer the mode this thread must run in");
inline const Error ErrNoModels = Error::sentinel("acp: the agent offers no choice of model");
inline const Error ErrUnknownModel = Error::sentinel("acp: the agent does not offer that model");

// How much of the agent's output a failure or a note carries, and what a crash report gets.
inline constexpr size_t kTailBytes = 800;
inline constexpr size_t kCrashTailBytes = 4096;

class Session;
using SessionPtr = std::shared_ptr<Session>;

struct State {
  bool working = false;
  bool failed = false;
  bool done = false;
  bool live = false;
  bool starting = false;
  bool asleep = false;
  std::string unsent;
  std::optional<Permission> prompt;
  std::string stop_reason;
  std::string title;
  std::string agent;
  std::string cwd;
  Time started{};
  Time updated{};
  int64_t entries = 0;
  uint64_t rev = 0;
  std::string account;
  std::string continued_from;
  std::string continued_why;
  std::string continued_to;
  Starter started_by;
  std::optional<Limit> limit;
  std::string model;
  std::string model_name;  // the offered name of model; empty when the agent named it nowhere
  std::string mode;
  std::string current_mode;
  std::string project;
  std::optional<Usage> usage;
  std::vector<std::string> command;
  std::vector<std::string> env_names;
};

struct Turn {
  bool ended = false;
  Time at{};
  std::chrono::nanoseconds took{0};
  Tokens used;
  bool bare = false;
  std::optional<Limit> limit;
};

struct Timing {
  std::chrono::nanoseconds spawn{0}, initialize{0}, session{0}, model{0};
  std::string rejoin;  // "", "resume", "load" or "new"
};

// What initialize tells of the agent.
struct AgentInfo {
  int64_t protocol_version = 0;
  bool load_session = false;
  nlohmann::json resume;  // discarded when absent
};

using Explain = std::function<std::string(const Error&)>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  using CrashHook = std::function<void(const std::string& agent, const Error& err, const std::string& tail)>;
  using ThreadHook = std::function<void(const SessionPtr&)>;
  using TurnHook = std::function<void(const SessionPtr&, const Turn&)>;

  ~Session();

  const std::string& id() const { return id_; }
  State state();
  // As state(), into a State kept from an earlier call: its texts keep their storage, so a
  // caller reading many threads allocates only for what grew.
  void state_into(State& s);
  Time started();
  // Identity of the working folder checked when the thread was made; none for a loaded thread.
  std::optional<struct ::stat> folder();
  std::vector<Entry> transcript(int64_t from);
  std::vector<Entry> range(int64_t from, int64_t to);
  Signal& changed() { return changed_; }
  // The offered models (none when the agent offered none) and the one shown as current.
  std::pair<std::vector<Model>, std::string> models();
  Timing timing();
  bool can_rejoin();

  Status prompt(const Context& ctx, const std::string& text) { return prompt_from(ctx, text, ""); }
  Status prompt_from(const Context& ctx, const std::string& text, const std::string& origin);
  Status cancel();
  Status answer(const std::string& prompt_id, const std::string& option_id);
  Result<std::function<void()>> freeze();
  Status continued(const std::string& to, const std::string& note);
  // Forgets which thread this one continues: a stopped hand-over that never took its prompt
  // must not claim the old thread's work.
  void drop_continued_from();
  void stop();

  Status boot(const Context& ctx, const Spec& spec, const Explain& explain);
  Status wake(const Context& ctx, const Spec& spec, const Explain& explain);
  void abort(const std::string& why);
  Result<bool> rouse_or_why();
  bool sleep();
  Status set_model(const Context& ctx, const std::string& id);
  Status relaunch(const Context& ctx, const Spec& spec, const std::string& model);

  // Used by the runtime.
  struct Hooks {
    std::function<void()> ping;
    ThreadHook hit;
    TurnHook turned;
    CrashHook crash_hook;
    ThreadHook wake_hook;
  };
  // What a thread is made with, fixed from then on; a loaded thread reads it from its log.
  struct Made {
    std::string agent{};
    std::string cwd{};
    std::string root{};                     // file requests are answered inside it; "": none
    std::optional<struct ::stat> folder{};  // cwd as checked when made; none for a loaded thread
    Time started{};
    std::string account{};
    std::string continued_from{}, continued_why{};  // cleared when a hand-over is dropped
    Starter started_by{};
    std::string mode{};
    std::string project{};
    std::string start_model{};
    std::vector<std::string> environ{};  // the base of the agent's environment, from the runtime
  };
  // A new thread, starting now, with its log (whose meta record it writes); its start is
  // still to come.
  static SessionPtr create(std::string id, std::string path, Made m, const Spec& spec, std::unique_ptr<LogFile> log);
  static Result<SessionPtr> load(const std::string& path, const std::string& id, std::vector<std::string> environ = {});
  // A thread without a log that only runs the agent's handshake, for what the agent offers.
  static SessionPtr probe(Made m);
  Status offer(const Context& ctx, const Spec& spec);
  // A thread whose start failed: its log is closed and removed, and its tasks end.
  void discard();
  // Ends when the thread goes.
  const Context& life() const { return life_; }
  void set_hooks(Hooks h) { hooks_ = std::move(h); }
  Status boot_with(const Context& ctx, const Spec& spec, const std::string& model, bool wake);
  void ready();
  void fail_start(const std::string& why);
  // Ends the thread's background tasks: cancels its starts and waits for its tasks.
  void close_tasks();
  bool idle_for(std::chrono::nanoseconds d);
  Spec last_spec();
  Status in_folder();

  // Connection handlers; public for the probe and tests.
  void handle_update(const nlohmann::json& params);
  void handle_request(const nlohmann::json& id, const std::string& method, const nlohmann::json& params,
                      Conn::Respond respond);

 private:
  friend struct SessionPeer;  // tests
  Session() = default;
  static SessionPtr make(std::string id, std::string path, Made m);

  struct Ask {
    Permission perm;
    Conn::Respond respond;
  };

  // Transcript and signals (lock held).
  int64_t add(Entry e);
  void set(const Entry& e);
  void note(const std::string& text);
  void chunk_from(const std::string& role, const std::string& origin, const std::string& msg_id,
                  const std::string& text);
  void apply_tool(const ToolUpdate& u);
  bool plan(const nlohmann::json& entries);  // false, and nothing changed, when a step does not decode
  void cancel_tools();
  void save_state();
  void save_usage();
  void write_meta();
  void changed_locked();
  void ping_locked();
  void note_usage(const nlohmann::json& update);
  TurnTokens end_turn_usage(const nlohmann::json& result);
  std::string last_agent_text() const;
  void note_models(const SessionModels& s);
  void reopen_locked();
  void replay(const Record& r);
  void request_permission(const nlohmann::json& id, const nlohmann::json& params, Conn::Respond respond);

  // Turns.
  struct TurnStart {
    Conn* conn;
    std::shared_ptr<Process> proc;
    std::string session;
  };
  TurnStart turn_locked(const std::string& text, int64_t seq, const std::string& origin);
  Status send_turn(const TurnStart& t, const std::string& text);
  void await(std::shared_ptr<ReplySlot> slot);
  Status hold_locked(std::unique_lock<std::mutex>& lock, const std::string& text, const std::string& origin);
  // A held prompt becomes the unsent one, with its note; false when none was held.
  bool unsend_held_locked();
  void start_wake_locked(std::unique_lock<std::mutex>& lock);
  void call_wake();
  void exited(Process& p, const Status& st, Ring& ring);
  Process::Setup attach();
  Process::OnExit on_exit();

  // Start exchange.
  // initialize on the current process, noting what the agent can do.
  Result<std::shared_ptr<Process>> greet(const Context& ctx, Timing& t);
  Status handshake(const Context& ctx, Timing& t);
  Status handshake_new(const Context& ctx, Timing& t);
  Status rejoin(const Context& ctx, Timing& t);
  Status rejoin_new(const Context& ctx, Timing& t);
  void note_caps(const AgentInfo& info);
  Status apply_mode(const Context& ctx);
  Status set_model_live(const Context& ctx, const std::string& id);
  Conn* conn_locked() const;
  void start_task(std::function<void()> fn) { tasks_.start("session", std::move(fn)); }

  // Fixed once made or loaded.
  std::string id_;
  std::string path_;
  std::function<Time()> now_;
  Signal changed_;
  Hooks hooks_;
  Context life_ = Context::background().child();
  TaskGroup tasks_;

  std::mutex mu_;
  CrashHook crashed_;
  Made made_;
  std::string agent_session_;
  std::string continued_to_;
  std::vector<std::string> command_;
  std::vector<std::string> env_names_;
  Models models_;
  ModeOffer mode_offer_;
  std::optional<Limit> limit_;
  Usage usage_;
  double cost_running_ = 0;
  bool cost_cumulative_ = false;
  double cost_pending_ = 0;
  std::vector<Entry> entries_;
  std::map<std::string, int64_t> tools_;
  std::string msg_id_;
  std::string echo_;
  int64_t turn_start_ = 0;
  Time prompt_at_{};
  int64_t plan_seq_ = -1;
  bool working_ = false, failed_ = false, done_ = false, live_ = false, cancelling_ = false, stopping_ = false;
  std::string stop_;
  std::string title_;
  uint64_t rev_ = 0;
  Time updated_{};
  std::vector<Ask> asks_;
  std::shared_ptr<Process> proc_;
  std::unique_ptr<LogFile> log_;
  bool relaunching_ = false;
  bool frozen_ = false;
  uint64_t freeze_gen_ = 0;
  bool starting_ = false, waking_ = false;
  std::string held_;
  int64_t held_seq_ = -1;
  std::string unsent_;
  bool sleeping_ = false, asleep_ = false;
  std::string want_model_;
  Spec last_spec_;
  bool can_resume_ = false, can_load_ = false;
  bool replaying_ = false;
  Timing timing_;
};

// The initialize exchange, shared by starts, relaunches and the model probe.
Result<AgentInfo> initialize(const Context& ctx, Conn& conn);
// The failure of a start request as the user should read it.
Error setup_err(const std::string& method, const Error& err);
std::string new_id();
bool valid_id(std::string_view id);

// The version announced to agents; set by the serve wiring before the runtime opens.
extern std::string client_version;

}  // namespace tolvo::acp
