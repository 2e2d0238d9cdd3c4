#pragma once
// The live hub: one polling loop per API object that merges every thread's row into one set,
// numbers a line per change, keeps the last lines for phones that reconnect and hands each
// new line to every open stream in the form that stream may see. The same pass delivers
// queued messages to threads at rest and keeps the inbox marks.
//
// Locks, in this order: tick_mu_ (a whole pass), mu_ (rows, ring, subscribers, loop state),
// then a store's own lock. Nothing here is called while the API object's lock is held. A line
// sent straight to a waiting stream's socket is sent under mu_, and never waits for the socket.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/runtime.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/inbox/inbox.hpp"
#include "internal/pair/pair.hpp"
#include "internal/queue/queue.hpp"
#include "lib/base/context.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

using RowSet = std::vector<nlohmann::json>;

// One JSON value as one line: keys in byte order, "<", ">" and "&" as they are, a newline.
std::string encode_line(const nlohmann::json& v);
// The desktop-app part of a row set: running rows first, each id once.
RowSet stream_set(const RowSet& running, const RowSet& recent);
// A row's last activity ("lastActivityAt", else "updatedAt"), whole seconds; none when neither parses.
std::optional<inbox::Time> row_activity(const nlohmann::json& row);
// Adds an inbox entry's keys and the "unread" mark to a row.
void inbox_row(nlohmann::json& row, const inbox::Entry& e);
// The entry as a phone sees it; empty for an entry with only internal stamps.
nlohmann::json entry_json(const inbox::Entry& e);
// A row's "flags" as an integer: a fraction truncated, anything else 0.
int64_t flags_of(const nlohmann::json& row);
// Makes into equal to row, keeping into's nodes and string buffers where the two agree, so
// rows refilled pass after pass allocate only for what changed.
void fill_row(nlohmann::json& into, const nlohmann::json& row);
// fill_row over a set; into ends with as many rows as rows.
void fill_rows(RowSet& into, const RowSet& rows);

// One push decision of a row change: "needs", "done" or "failed".
struct PushEvent {
  std::string kind;
  nlohmann::json row;
};
// A row whose working bit changed: "start" or "end".
struct TurnMove {
  std::string id, kind;
};
// A phone that takes pushes: its registration and, for a guest, the guest's limits.
struct PushTarget {
  pair::Push reg;
  std::string key;  // the 32 raw bytes of its key
};
// Live-activity counts of a set of rows.
struct ActivityCounts {
  int64_t needs = 0, working = 0, done = 0;
  bool any() const { return needs + working + done > 0; }
  bool operator==(const ActivityCounts&) const = default;
};
ActivityCounts count_rows(const RowSet& rows, std::chrono::system_clock::time_point now);
// The phones that may get an event of a row in project.
std::vector<PushTarget> phones_for(const std::vector<PushTarget>& phones, const PushEvent& e, const std::string& project,
                                  std::chrono::system_clock::time_point now);

// One encoded line, shared by every stream that gets the same bytes.
using Line = std::shared_ptr<const std::string>;

// One stream's lines: a bounded queue that the hub fills without waiting and the stream's
// handler drains. Full means the reader fell behind: the hub closes it once.
//
// While its reader waits with nothing queued, the reader may lend the queue its stream's
// writer: a line pushed then goes straight to the socket from the pushing thread, without
// waking the reader. A socket that takes only part of it, or a writer that refuses, ends the
// loan and wakes the reader, which sends the rest on its own thread as before.
class LineQueue {
 public:
  explicit LineQueue(size_t cap) : cap_(cap) {}
  // False when the queue is full or closed; the line is not kept.
  bool push(Line line);
  bool push(std::string line) { return push(std::make_shared<const std::string>(std::move(line))); }
  void close();
  // Wakes a waiting reader without a line (one of its other reasons to end came).
  void nudge();
  enum class Got { Line, Closed, Timeout, Nudged };
  // Waits until a line, the close, a nudge or the deadline; a line before the close is
  // still given.
  Got wait_until(std::chrono::steady_clock::time_point deadline, std::string& line);
  // As wait_until, but takes every waiting line at once (appended to lines), so the reader
  // writes them in one go. With direct, the writer is lent for the wait (see above); Line
  // with no lines then means a direct write left bytes that the reader's flush must send.
  Got wait_all(std::chrono::steady_clock::time_point deadline, std::vector<Line>& lines,
               net::ResponseWriter* direct = nullptr);

 private:
  Got wait(std::unique_lock<std::mutex>& l, std::chrono::steady_clock::time_point deadline);  // Line: lines wait

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> lines_;
  size_t cap_;
  bool closed_ = false, nudged_ = false;
  net::ResponseWriter* lent_ = nullptr;  // set only while the reader waits on an empty queue
  bool flush_due_ = false;               // a direct write left bytes in the writer
};

// Where a stream resumes.
struct Resume {
  std::string epoch;
  int64_t since = 0;
  bool ok = false;  // "since" was there and parsed
  bool not_owner = false;
  std::optional<pair::Guest> guest;
};

struct Subscriber {
  std::shared_ptr<LineQueue> ch;
  bool not_owner = false;
  std::optional<pair::Guest> guest;
};
using SubPtr = std::shared_ptr<Subscriber>;

class Hub {
 public:
  using Clock = std::chrono::system_clock;
  using Steady = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds run_every{1500};
    std::chrono::milliseconds recent_every{8000};
    std::chrono::milliseconds machine_every{5000};
    std::chrono::milliseconds linger{60'000};
    std::chrono::milliseconds ping_every{15'000};
    std::chrono::milliseconds ready_wait{5000};
    std::chrono::milliseconds acp_every{150};
    size_t keep = 1024;
    size_t buffer = 256;
  };

  // What a pass reads and whom it tells. Every hook may be unset: no desktop app, no
  // direct threads, no stores.
  struct Deps {
    Context base = Context::background();  // the loop ends with it
    std::function<Clock::time_point()> clock{};  // unset: the system clock
    std::shared_ptr<acp::Runtime> acp{};   // its change signal causes light passes
    // Every direct thread's row, oldest start first, written into a set the hub keeps: it holds
    // the rows of the last pass, whose storage the hook may reuse (fill_rows) or replace.
    Required<std::function<void(RowSet&)>, "acp_rows"> acp_rows{};
    std::shared_ptr<inbox::Store> inbox{};
    std::shared_ptr<queue::Store> queue{};
    Required<std::function<void(RowSet&)>, "mark_queue"> mark_queue{};  // adds "queued" and "held"
    Required<std::function<void(nlohmann::json&, const queue::Entry&)>, "queue_row"> queue_row{};
    // Desktop-app sessions; unset: there are none.
    Required<std::function<Result<RowSet>(const Context&)>, "running"> running{};
    Required<std::function<Result<RowSet>(const Context&, bool bypass)>, "recent_for"> recent_for{};
    Required<std::function<RowSet(const Context&, const RowSet&)>, "pinned_beyond"> pinned_beyond{};
    Required<std::function<std::string(const Context&)>, "pelk_state"> pelk_state{};
    Required<std::function<nlohmann::json(const std::string&)>, "machine_object"> machine_object{};
    // Delivers a queued message to a direct thread ("acp-" id).
    Required<std::function<Status(const Context&, const std::string& id, const std::string& text)>, "prompt"> prompt{};
    // Types a queued message into a desktop-app session through its daemon; unset: those
    // queues wait.
    Required<std::function<Status(const Context&, const std::string& id, const std::string& text)>, "send_message">
        send_message{};
    // Moves a thread's remaining queue along when it went on elsewhere.
    Required<std::function<void(const std::string& id)>, "follow_queue"> follow_queue{};
    // A guest's queued item: 0 now, 1 later, 2 never; unset: later.
    Required<std::function<int(const Context&, const std::string& id, const std::string& guest)>, "guest_item">
        guest_item{};
    // The limits book's automatic resume over the pass's rows: true while one still waits.
    Required<std::function<bool(const Context&, RowSet&, Clock::time_point)>, "resume"> resume{};
    // Desktop-app idle pane reads on full passes.
    Required<std::function<void(const Context&, RowSet&, Clock::time_point)>, "read_idle"> read_idle{};
    // Paired phones' push registrations: as held, and after re-reading the pairing files.
    Required<std::function<std::vector<pair::Push>()>, "pushes"> pushes{};
    Required<std::function<std::vector<pair::Push>()>, "fresh_pushes"> fresh_pushes{};
    // The push events of a row that changed (old row, new row); unset: no pushes.
    Required<std::function<std::vector<PushEvent>(const nlohmann::json&, const nlohmann::json&)>, "push_events">
        push_events{};
    // Seals and sends one event to the phones; the number the relay took.
    Required<std::function<int(const PushEvent&, const std::vector<PushTarget>&)>, "send_push"> send_push{};
    // One live-activity update: token, environment, counts, stale time in Unix seconds.
    Required<std::function<bool(const std::string&, const std::string&, const nlohmann::json&, int64_t)>,
             "send_activity">
        send_activity{};
    // A known row's working bit went on ("start") or off ("end"); unset: no turns are kept.
    Required<std::function<void(const std::string& id, const std::string& kind)>, "snap_turn"> snap_turn{};
    // Ends every pass with its rows and time, under the tick lock; it must not wait.
    Required<std::function<void(const RowSet&, Clock::time_point)>, "check_merged"> check_merged{};
    std::shared_ptr<log::Logger> log{};
  };

  Hub(Deps deps, Options opt);
  Hub(Deps deps) : Hub(std::move(deps), Options{}) {}
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  const std::string& epoch() const { return epoch_; }
  const Options& options() const { return opt_; }
  std::string view_epoch(bool not_owner) const;

  // Asks a running loop for a full pass now; never waits, never starts the loop.
  void kick();
  // Starts the loop when it is wanted (a phone wants pushes, a queue waits) and arms its stop.
  void rouse();
  // Whether rouse would start the loop.
  bool rouse_wanted() const;
  // Refreshes one stored row's inbox and queue keys, sending a line when they changed.
  void restamp(const std::string& id);
  // Ends the loop and waits for it.
  void stop();
  bool running() const;

  // A stream's subscription and its opening lines; none when ctx ended while it waited.
  std::optional<std::pair<SubPtr, std::vector<std::string>>> join(const Context& ctx, const Resume& at);
  void leave(const SubPtr& sub);

  // One pass now, as the loop makes it (tests and benches drive the hub without a loop).
  void pass(const Context& ctx, bool full);

  // Counters for tests and benches.
  int64_t seq() const;
  std::vector<int64_t> ring_seqs() const;
  size_t subscribers() const;
  int64_t passes() const { return passes_.load(); }
  int64_t light_passes() const { return light_passes_.load(); }
  int64_t starts() const { return starts_.load(); }

 private:
  struct Stored {
    std::string key;
    nlohmann::json row;
    uint64_t pass = 0;  // the last apply that saw the row
  };
  struct Scope {
    std::string id, project;
  };
  struct Kept {
    int64_t seq = 0;
    Line line;
    Line not_owners;  // unset: not owners get line
    std::optional<Scope> scope;
    std::optional<nlohmann::json> act;
  };

  Clock::time_point now() const { return deps_.clock ? deps_.clock() : Clock::now(); }
  void start();       // under mu_
  void stop_idle();   // under mu_
  void idle_check();  // under mu_
  bool wanted() const;  // under mu_
  bool push_wanted() const;
  std::vector<PushTarget> push_phones() const;
  void alert(const std::vector<PushEvent>& events);  // under tick_mu_, outside mu_
  void live_activity(const RowSet& set, Clock::time_point now);  // under tick_mu_, outside mu_
  void loop(Context ctx);
  std::vector<PushEvent> apply(RowSet& set, const std::optional<nlohmann::json>& machine, Clock::time_point now,
                               std::vector<TurnMove>& moves);  // under mu_
  void emit(nlohmann::json act);  // under mu_
  std::string row_project(const std::string& id) const;  // under mu_
  bool replayable(const Resume& at) const;  // under mu_
  std::vector<std::string> open_lines(const Resume& at) const;  // under mu_
  bool flush(const Context& ctx, const RowSet& set, Clock::time_point now, bool full);  // under tick_mu_
  void flush_pelk(const Context& ctx, const std::string& id, Clock::time_point now);  // under tick_mu_
  void flush_acp(const Context& ctx, const std::string& id, Clock::time_point now);  // under tick_mu_
  bool guest_may(const Context& ctx, const std::string& id, const queue::Item& item, Clock::time_point now);
  void sweep_inbox(const RowSet& set);
  void mark_inbox(RowSet& set);
  log::Logger& logger() const;

  const Deps deps_;
  const Options opt_;
  std::string epoch_;

  std::mutex tick_mu_;
  RowSet run_, recent_;
  // A pass's set and the direct threads' part of it, kept between passes so that a quiet pass
  // neither takes nor frees rows.
  RowSet set_, acp_;
  std::optional<Clock::time_point> recent_at_, machine_at_;
  std::string pelk_ = "up";
  std::map<std::string, Clock::time_point> retry_;
  std::map<std::string, Clock::time_point> sent_;  // desktop-app sessions' last delivery
  std::atomic<bool> busy_{false};
  struct Sent {
    ActivityCounts counts;
    Clock::time_point at;
  };
  std::map<std::string, Sent> activity_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // the loop's waits, with mu_
  int64_t seq_ = 0;
  std::deque<Kept> ring_;
  std::unordered_map<std::string, Stored> rows_;
  std::vector<std::string> order_;
  uint64_t applied_ = 0;  // applies so far
  // A row's encoding, reused from row to row with the one serializer that writes it (its own
  // buffers are taken once, not per row).
  struct Encoder {
    Encoder();
    std::string& encode(const nlohmann::json& v);
    std::string out;
    nlohmann::detail::serializer<nlohmann::json> ser;
  };
  Encoder enc_;
  nlohmann::json machine_ = nlohmann::json::object();
  std::string mach_key_;
  std::set<SubPtr> subs_;
  mutable std::map<std::string, std::string> set_projects_;
  const RowSet* applying_ = nullptr;
  int joining_ = 0;
  std::optional<Context> cancel_;  // the running loop's context
  std::shared_ptr<bool> ready_;    // true once the loop's first pass ended
  std::optional<Steady::time_point> idle_;
  uint64_t idle_gen_ = 0;
  bool primed_ = false;
  bool wake_ = false, change_ = false;
  // Loops started and not yet ended, by start number: a stop waits for those started before it.
  std::set<int64_t> loops_;
  Context::Callback base_done_;

  std::atomic<int64_t> passes_{0}, light_passes_{0}, starts_{0};
  // The loops and their change watchers; last, so that they end before what they use.
  TaskGroup tasks_;
};

// Whether a paired phone wants pushes or live-activity counts, or (queues) a queue waits.
bool rouse_wanted(const Hub::Deps& deps, bool queues);

}  // namespace tolvo::httpapi
