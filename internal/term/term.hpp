#pragma once
// tmux sessions shown as live terminals. A Manager is bound to one tmux server: it attaches a
// session by running a tmux client on a pseudo-terminal of its own (a Term), fans the client's
// output out to any number of viewers and passes keys and sizes back, at most four at once.
// It also makes the sessions it attaches: labelled shells that outlive their command, private
// login shells that end with their Term, and one session per direct thread, running a login
// shell in the thread's folder with exactly the thread's environment under a header line,
// owned by a mark so that bridges of different data folders can share one server.
//
// Locks: the Manager's registry lock before a Term's lock; a Term's io lock (the pty handle)
// before its lock. Nothing takes io or the registry while holding a Term's lock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::proc {
class PtyChild;
}

namespace tolvo::term {

inline const Error ErrTarget = Error::sentinel("term: no such pane");
inline const Error ErrTooMany = Error::sentinel("term: too many terminals open");
inline const Error ErrClosed = Error::sentinel("term: closed");
inline const Error ErrNotClaimed = Error::sentinel("term: take the keyboard first");
inline const Error ErrNoShell = Error::sentinel("term: no such shell");

constexpr size_t kMaxOpen = 4;  // attached terms per manager
constexpr auto kIdleClose = std::chrono::seconds(30);
constexpr size_t kRing = 65536;   // recent output a new viewer gets first
constexpr size_t kChunk = 32768;  // one read of the client's output
constexpr size_t kQueue = 256;    // chunks a viewer may fall behind before it is dropped

// The text trimmed, without characters below U+0020 and U+007F, cut to n code points.
std::string one_line(std::string_view text, size_t n);
// 8 random bytes as 16 lower-case hex digits.
std::string new_id();

// One chunk of output, shared by every viewer.
using Chunk = std::shared_ptr<const std::string>;

// One viewer's queue of chunks. The term offers without waiting and closes a full queue; the
// viewer reads what is left, then sees it closed.
//
// A viewer may also give the queue a direct write: a chunk that finds the queue empty while
// the viewer waits is then written by the term's pump itself, sparing the viewer's thread a
// wake-up. The direct write must never block: what the viewer's connection cannot take at
// once is left to the viewer's thread, and later chunks queue behind it until that thread
// has pushed it out and waits again.
class Queue {
 public:
  enum class Got { Chunk, Closed, Woken };
  // What a direct write did: All written; Held, the rest left for the viewer's next push;
  // Busy, nothing taken as the viewer is behind (the chunk is queued for its thread);
  // Refused, nothing taken (the chunk is queued instead and direct writes stop).
  enum class Direct { All, Held, Busy, Refused };
  using DirectWrite = std::function<Direct(std::string_view)>;

  // Waits for a chunk, the close, or a wake() since the last call. Chunk is also returned,
  // with nothing added to out, when only a direct write's rest waits to be pushed: the
  // caller writes what it got and pushes. The viewer's writer is the caller's again until
  // its next call.
  Got next(Chunk& out);
  // The same, taking every chunk that waits (appended to out), so that a viewer behind
  // writes them in one go.
  Got next_all(std::vector<Chunk>& out);
  // Makes a waiting next() return Woken (a stream's other events).
  void wake();
  bool closed() const;
  // Sets the direct write (empty: none). Once it returns, a removed one is never called again.
  void direct(DirectWrite w);

 private:
  friend class Term;
  bool offer(Chunk c);  // false when full
  void close();
  bool ready() const { return !q_.empty() || held_ || closed_ || woken_; }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Chunk> q_;
  bool closed_ = false, woken_ = false;
  DirectWrite direct_;
  bool writing_ = false;  // the viewer's thread holds its writer (since its last next)
  bool held_ = false;     // a direct write left bytes the viewer's thread must push
};

class Manager;

// One attached session: a tmux client on a pseudo-terminal and its viewers.
class Term : public std::enable_shared_from_this<Term> {
 public:
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  const std::string& id() const { return id_; }
  const std::string& target() const { return tgt_; }
  int cols() const;
  int rows() const;

  // A viewer: the recent output first, then every later chunk. Ending it is idempotent.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept { *this = std::move(o); }
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription() { end(); }
    Queue& queue() const { return *q_; }
    void end();

   private:
    friend class Term;
    std::weak_ptr<Term> t_;
    std::shared_ptr<Queue> q_;
    uint64_t n_ = 0;
  };
  Result<Subscription> subscribe();

  void claim(bool on);
  bool claimed() const;
  Status write(std::string_view bytes);
  Status resize(int cols, int rows);
  // The pane's visible text without colours, wrapped lines joined.
  Result<std::string> screen(const Context& ctx) const;
  // Idempotent; safe from the pump, the reaper and a handler at once.
  void close();
  // Ends when the term has closed.
  const Context& done() const { return done_; }

 private:
  friend class Manager;
  struct Registry;
  Term() = default;
  void pump();
  void redraw();
  void unsubscribe(uint64_t n);
  bool idle_since(std::chrono::steady_clock::time_point now) const;

  std::string id_, tgt_;
  bool shell_ = false;
  std::unique_ptr<Manager> tmux_;  // a copy of the manager's settings, for its tmux commands
  std::weak_ptr<Registry> reg_;

  mutable std::shared_mutex io_;           // guards pty_'s terminal
  std::unique_ptr<proc::PtyChild> pty_;    // the client; its terminal closed once closed_
  bool pty_open_ = false;                  // [io_]

  mutable std::mutex mu_;
  int cols_ = 80, rows_ = 24;
  bool claimed_ = false;
  std::map<uint64_t, std::shared_ptr<Queue>> readers_;
  uint64_t next_ = 0;
  std::chrono::steady_clock::time_point idle_;
  std::string tail_;
  bool closed_ = false;
  Context done_ = Context::background().child();
  // The output pump; last, so that it ends before anything it reads goes.
  TaskGroup pump_;
};
using TermPtr = std::shared_ptr<Term>;

// One row of a shell list.
struct Shell {
  std::string id;
  std::string name;
  int64_t created = 0;
  int attached = 0;
  bool ended = false;
};
nlohmann::json to_json(const Shell& s);
// The list output of Manager::shells for the sessions whose names start with prefix, oldest first.
std::vector<Shell> parse_shells(const std::string& out, const std::string& prefix);
// Whether a tmux server answers on that socket; false without running anything for a bad name.
bool server_up(const Context& ctx, const std::string& socket);

// "tolvo-acp-" and the first 12 characters of id when they are lower-case hex; else "".
std::string thread_name(std::string_view id);
bool is_thread_name(std::string_view name);

struct Thread {
  std::string name;
  std::string dir;     // absolute; cleaned before use
  std::string header;  // one line, at most 200 characters
  std::vector<std::string> env;
  std::string mark;
};

class Manager {
 public:
  Manager();
  // A copy takes the settings, not the terms.
  Manager(const Manager& o);
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  std::string socket;  // tmux -L; empty: the default server
  std::string config;  // tmux -f
  std::string shell;   // the login shell; empty: /bin/sh
  std::string tmp_dir;  // holds the private folder of environment files; empty: /tmp
  // The environment every tmux client runs with: the bridge's own, less its secrets, so that
  // a server a client starts never holds them.
  std::vector<std::string> client_env;

  // ---- attached terms ----
  // Attaches a desktop-app session's pane (its window keeps its own size).
  Result<TermPtr> open(const Context& ctx, const std::string& target);
  TermPtr get(const std::string& id) const;
  // Closes every term without a viewer for kIdleClose.
  void reap(std::chrono::steady_clock::time_point now);
  void close_all();
  size_t open_count() const;

  // ---- shells ----
  // A labelled session running argv that stays, showing a note, once argv ends.
  Status start_shell(const Context& ctx, const std::string& id, const std::string& name,
                     const std::vector<std::string>& argv) const;
  // Never fails: no server gives an empty list.
  std::vector<Shell> shells(const Context& ctx, const std::string& prefix) const;
  bool has_shell(const Context& ctx, const std::string& id) const;
  Result<TermPtr> attach_shell(const Context& ctx, const std::string& id);
  Status restart_shell(const Context& ctx, const std::string& id) const;
  Status end_shell(const Context& ctx, const std::string& id) const;
  // A new private login shell in folder, ended with its term.
  Result<TermPtr> open_shell(const Context& ctx, const std::string& folder);

  // ---- thread sessions ----
  Result<TermPtr> attach_thread(const Context& ctx, const std::string& name);
  // Makes the session unless it exists.
  Status start_thread(const Context& ctx, const Thread& t) const;
  bool has_thread(const Context& ctx, const std::string& name) const;
  Status end_thread(const Context& ctx, const std::string& name) const;
  // The thread sessions owned by mark, in tmux's order.
  std::vector<std::string> threads(const Context& ctx, const std::string& mark) const;
  // Renames sessions of the earlier naming owned by one of accepted to the current name and mark.
  int adopt_legacy_threads(const Context& ctx, const std::vector<std::string>& accepted,
                           const std::string& mark) const;
  // The pane's visible text with colour escapes, trailing line feeds cut.
  Result<std::string> capture(const Context& ctx, const std::string& name) const;
  Status send_key(const Context& ctx, const std::string& name, const std::string& word) const;

  // Runs one tmux command (5 s limit, output trimmed).
  Result<std::string> run(const Context& ctx, const std::vector<std::string>& args) const;
  // The same in folder (when it is one), with PWD set to it. The client environment is used
  // here too: a thread's environment never reaches a tmux client, so it never seeds a server.
  Result<std::string> run_env(const Context& ctx, const std::string& folder,
                              const std::vector<std::string>& args) const;

 private:
  friend class Term;
  Result<TermPtr> open(const Context& ctx, const std::string& target, bool shell_only, bool follow);
  void forget(const std::string& id);
  std::string login_shell() const;
  std::shared_ptr<Term::Registry> reg_;
  Status start_thread_once(const Context& ctx, const Thread& t) const;
  Result<std::string> exec(const Context& ctx, const std::vector<std::string>& args,
                           const std::vector<std::string>& env, const std::string& dir, bool trim) const;
};

// The environment file a thread's session sources: created exclusively (0600) with a random
// name in this user's private folder "tolvo-env-<uid>" (0700) in tmp_dir; its path. Leftovers
// older than 60 s are swept first, there and in tmp_dir itself.
Result<std::string> write_thread_env(const std::string& tmp_dir, const std::vector<std::string>& env,
                                     const std::string& folder, const std::string& header,
                                     const std::string& shell);
// The file's text for these values.
std::string thread_env_text(const std::vector<std::string>& env, const std::string& folder,
                            const std::string& header, const std::string& shell);
void drop_stale_env(const std::string& tmp_dir);

}  // namespace tolvo::term
