#pragma once
// The desktop-app side of the thread routes: sessions of the desktop app listed, read,
// created, steered, stopped, answered, given attachments, resumed, forked, renamed and
// started through its daemon, the lists and project caches every phone list passes through,
// the pane notes of running rows, and the meta, models and agent catalogue a start needs.
//
// Lock: mu_ guards the caches and is never held across a daemon call or a tmux command;
// answer_mu_ lets one pane answer type at a time; the clip box has its own lock.
#include <chrono>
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

#include "internal/acp/runtime.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/refusal.hpp"
#include "lib/base/tasks.hpp"
#include "internal/daemon/daemon.hpp"
#include "internal/httpapi/sessions/rows.hpp"
#include "internal/moxel/moxel.hpp"
#include "internal/pane/cache.hpp"
#include "internal/pane/prompt.hpp"
#include "internal/pane/tmux.hpp"
#include "internal/pair/pair.hpp"
#include "lib/base/context.hpp"
#include "lib/base/event.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::confirm {
class Store;
}

namespace tolvo::httpapi {

class Guests;
class Rows;
struct ConfirmBody;

using Judge = std::function<daemon::Verdict(const nlohmann::json&)>;

// The judges of the daemon's message flow, one per kind of call.
Judge match_message(std::string id);
Judge match_stop(std::string id);
Judge match_create(std::string request_id, std::string goal, std::string branch);
Judge match_updated(std::string id);
Judge match_forked();
Judge match_started(std::string id);
Judge match_project(std::string id);
// Ends a daemon git call at its reply of type ok or at "git:error"; never extends the wait.
Judge match_git(std::string ok);
// Whether a failed daemon call means git failed in the thread's folder, not the link itself.
bool gitish(const Error& err);

// The thread has no usable folder on this computer.
inline const Error ErrNoDir = Error::sentinel("httpapi: the session has no folder here");

// One cached session of the full list: its row without names and two short texts.
struct Listed {
  nlohmann::json row;
  std::string goal;  // the daemon's goal, uncleaned, at most 500 code points
  std::string last;  // "lastUserMessage", at most 500 code points
  std::string key;   // "updatedAt", else "lastActivityAt": the recent list's order
};
using ListedSet = std::shared_ptr<const std::vector<Listed>>;
std::vector<Listed> slim(const std::vector<nlohmann::json>& objects);

// An agent option a phone may set when it starts a desktop-app session.
struct AgentOption {
  std::string key;
  std::string kind;  // "choice" or "bool"
  std::vector<std::string> choices;
  std::optional<nlohmann::json> def;
  bool danger = false;
  std::vector<std::string> danger_choices;
};
nlohmann::ordered_json to_json(const AgentOption& o);
struct AgentInfo {
  std::string name;
  bool installed = false;
  std::vector<AgentOption> options;
  std::string runtime = "pelk";
};
nlohmann::ordered_json to_json(const AgentInfo& a);
// The options of one agent from its defaults object (none: no options), sorted by key.
std::vector<AgentOption> agent_options(const std::string& agent, const nlohmann::json* defaults);
bool danger_name(std::string_view key);

// A row's last activity: the later of "lastActivityAt" and "updatedAt"; zero when neither parses.
std::chrono::system_clock::time_point row_time(const nlohmann::json& row);

class Sessions {
 public:
  static constexpr std::string_view kName = "sessions";
  using Clock = std::chrono::system_clock;
  using Time = Clock::time_point;

  struct Deps {
    std::shared_ptr<daemon::Caller> daemon{};  // empty: the desktop app is not running
    bool host_mode = false;
    std::shared_ptr<acp::Runtime> acp{};  // set: this bridge runs direct threads
    std::shared_ptr<Rows> rows{};         // the direct threads' rows
    std::shared_ptr<Guests> guests{};     // empty: no caller is a guest
    std::shared_ptr<pair::Keeper> keeper{};
    std::shared_ptr<confirm::Store> confirms{};  // empty: one of the group's own
    // The queue: whether there is one, and the one way a message enters it (its whole answer).
    bool queue = false;
    Required<std::function<Result<Reply>(const net::Request&, const std::string& id, const std::string& text)>,
             "enqueue">
        enqueue{};
    Required<std::function<void(const std::string& id)>, "queue_changed"> queue_changed{};
    Required<std::function<void()>, "refresh_stream"> refresh_stream{};
    // Stores an attachment with the desktop app: (name, type, bytes) → its path on this Mac;
    // unset: this Mac cannot store attachments.
    std::function<Result<std::string>(const Context&, const std::string&, const std::string&, const std::string&)>
        upload{};
    pane::Runner tmux{};  // empty: pane::run
    moxel::Settings moxel{};
    // Reads a transcript window; unset: moxel::parse with the settings above.
    std::function<moxel::Transcript(const Context&, const std::string&, const moxel::Window&)> transcript{};
    // The usage-limit note of a pane's text on a row; unset: rows carry no limit.
    Required<std::function<void(const std::string& id, const std::string& text, nlohmann::json& row)>, "note_limit">
        note_limit{};
    // The desktop app's state word, cached briefly; unset: from the daemon's presence.
    Required<std::function<std::string(const Context&)>, "pelk_now"> pelk_now{};
    // The direct threads' folders as project rows, and their agents; unset: none.
    Required<std::function<nlohmann::json()>, "acp_project_rows"> acp_project_rows{};
    Required<std::function<nlohmann::json()>, "acp_agents"> acp_agents{};
    Context base = Context::background();  // ends with the bridge
    std::chrono::milliseconds answer_wait{0};  // zero: 300 ms
    std::function<Time()> clock{};  // unset: the system clock
    std::shared_ptr<log::Logger> log{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Sessions(Deps deps);
  ~Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // ---- routes ----
  void sessions(net::ResponseWriter& w, net::Request& r);
  void session(net::ResponseWriter& w, net::Request& r);
  // The desktop-app branch of POST /api/sessions; the body's text fields are trimmed.
  // The desktop-app branch of a create, for the starts group to write; and the same written.
  Result<Reply> create_pelk(const net::Request& r, const nlohmann::json& body);
  void create_pelk(net::ResponseWriter& w, net::Request& r, const nlohmann::json& body);
  Result<Reply> message(net::Request& r);
  void stop(net::ResponseWriter& w, net::Request& r);
  Result<Reply> answer(net::Request& r);
  void pane(net::ResponseWriter& w, net::Request& r);
  Result<Reply> pane_key(net::Request& r);
  Result<Reply> attach(net::Request& r);
  void resume_write(net::ResponseWriter& w, net::Request& r);
  void fork_write(net::ResponseWriter& w, net::Request& r);
  void switch_pelk(net::ResponseWriter& w, net::Request& r);
  void session_update(net::ResponseWriter& w, net::Request& r);
  void session_child(net::ResponseWriter& w, net::Request& r);
  void start_now(net::ResponseWriter& w, net::Request& r);
  void project_update(net::ResponseWriter& w, net::Request& r);
  void meta(net::ResponseWriter& w, net::Request& r);
  void models(net::ResponseWriter& w, net::Request& r);
  void agents_get(net::ResponseWriter& w, net::Request& r);

  // ---- lists and caches ----
  Result<std::vector<nlohmann::json>> running(const Context& ctx, const std::string& project);
  struct All {
    ListedSet rows;
    int64_t gen = 0;
  };
  Result<All> list_all(const Context& ctx, std::chrono::milliseconds max_age);
  Result<std::vector<nlohmann::json>> recent_for(const Context& ctx, const std::string& project, bool bypass,
                                                 const pair::Guest* guest);
  // The phone rows of the pinned desktop-app sessions (ids as the inbox holds them) that the
  // recent list lacks, in the full list's order; none when the list cannot be had.
  std::vector<nlohmann::json> pinned_beyond(const Context& ctx, const std::vector<nlohmann::json>& recent,
                                            const std::vector<std::string>& pinned);
  nlohmann::json phone_row(const nlohmann::json& row, const Names& names);
  nlohmann::json phone_session(const nlohmann::json& m, const Names& names);
  std::vector<nlohmann::json> project_rows(const Context& ctx, const std::vector<nlohmann::json>& objects);
  struct Projects {
    std::vector<nlohmann::json> rows;
    Names names;
    std::shared_ptr<const std::map<std::string, bool>> git;
  };
  Result<Projects> load_projects(const Context& ctx);
  Names names_for(const Context& ctx, const std::vector<std::string>& ids);
  void store(Names names, std::shared_ptr<const std::map<std::string, bool>> git);
  void drop_lists();
  std::string pelk_project_name(const std::string& id);
  struct At {
    std::string id, name;
    bool found = false;
  };
  At pelk_project_at(const std::string& dir);
  Result<bool> agent_installed(const Context& ctx, const std::string& name);
  Result<bool> project_is_git(const Context& ctx, const std::string& project);
  int64_t list_loads();  // successful full-list loads since start

  // ---- pane notes ----
  void note_activities(const Context& ctx, const std::vector<nlohmann::json>& objects,
                       std::vector<nlohmann::json>& rows);
  void note_activity(const Context& ctx, const nlohmann::json& object, nlohmann::json& row);
  void note_pane(const std::string& id, const std::string& text, nlohmann::json& row);

  // ---- messages ----
  Status send_message(const Context& ctx, const std::string& id, const std::string& text, bool enter);
  bool not_started_yet(const Context& ctx, const std::string& id);
  Result<nlohmann::json> lookup_session(const Context& ctx, const std::string& id);
  // Reads the session record or answers; none after an answer was written.
  std::optional<nlohmann::json> open_session(net::ResponseWriter& w, const net::Request& r, const std::string& id);
  // The record's folder ("worktreePath", else its project's path): absolute, cleaned, an
  // existing directory, links kept. ErrNoDir, or the project list's failure.
  Result<std::string> session_dir(const Context& ctx, const nlohmann::json& record);

  // ---- idle pane reads (the hub's full passes) ----
  // Reads the panes of idle sessions with a pane that were active in the last 30 minutes or
  // waited or worked at the last read (at most 12, watched ones first) into their rows.
  void read_idle(const Context& ctx, std::vector<nlohmann::json>& rows, Time now);
  // The tmux session of a desktop-app session, cached 5 minutes; "" when none or unknown.
  std::string tmux_name_of(const Context& ctx, const std::string& id, Time now);

  // The session's tmux target ("" for none); false after an answer was written.
  bool pane_target(net::ResponseWriter& w, const net::Request& r, const std::string& id, std::string& target);
  // The session's tmux target ("" when it has none), or the refusal to answer with.
  std::expected<std::string, Refusal> pane_target_of(const net::Request& r, const std::string& id);

  // ---- clips ----
  struct Clip {
    std::string path, name;
  };
  std::optional<Clip> peek_clip(const std::string& clip, const std::string& session);
  void drop_clips(const std::vector<std::string>& clips, const std::string& session);

  // ---- catalogue ----
  Result<std::vector<AgentInfo>> agent_catalog(const Context& ctx);
  struct Filtered {
    nlohmann::json kept = nlohmann::json::object();
    std::string refusal;
  };
  Result<Filtered> filter_options(const Context& ctx, const std::string& agent, const nlohmann::json& raw);

  // One daemon call; without a daemon it fails as for a desktop app that has quit.
  Result<nlohmann::json> call(const Context& ctx, const nlohmann::json& request, std::chrono::milliseconds timeout,
                              Judge judge = nullptr);
  Time now() const { return deps_.clock ? deps_.clock() : Clock::now(); }

 private:
  struct ListCall;
  struct KeptClip {
    std::string session, path, name;
    Time expires;
  };

  log::Logger& logger() const;
  std::string pelk_word(const Context& ctx);
  Result<std::optional<pane::Prompt>> pane_prompt(const Context& ctx, const std::string& target);
  void answer_pause();
  void confirm_session(net::ResponseWriter& w, net::Request& r, const std::string& op, bool fork);
  std::optional<nlohmann::json> confirm_head(net::ResponseWriter& w, net::Request& r, const std::string& id,
                                             ConfirmBody& body);
  bool git_of(const std::string& project);  // under mu_
  void answer_row(net::ResponseWriter& w, const Context& ctx, const nlohmann::json& session, size_t goal_cap = 0);
  std::vector<nlohmann::json> acp_list_rows(const net::Request& r, bool running, const std::string& project);
  bool gate_pelk(const Context& ctx, std::string& state);
  const pair::Guest* guest_of(const net::Request& r, std::optional<pair::Guest>& keep) const;

  const Deps deps_;
  std::shared_ptr<confirm::Store> confirms_;

  std::mutex mu_;
  Names names_;
  std::shared_ptr<const std::map<std::string, bool>> git_;
  std::set<std::string> unnamed_;
  Time names_at_{};
  ListedSet all_;
  Time all_at_{};
  int64_t all_gen_ = 0;
  std::shared_ptr<ListCall> listing_;
  struct Folder {
    std::string id, name;
  };
  std::map<std::string, Folder> pelk_folders_;
  std::optional<std::vector<AgentInfo>> agents_;
  Time agents_at_{};
  std::set<std::string> watched_;  // idle sessions whose last read showed a prompt or work
  struct TmuxName {
    std::string name;
    Time at;
  };
  std::map<std::string, TmuxName> tmux_names_;

  std::mutex answer_mu_;
  pane::Cache pane_gen_;

  std::mutex clips_mu_;
  std::map<std::string, KeptClip> clips_;

  // The full-list loads, which outlive the callers that wait for them; joined when the group goes.
  TaskGroup loads_;
};

}  // namespace tolvo::httpapi
