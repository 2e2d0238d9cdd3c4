#pragma once
// The agent's state and the operations its parts share (session, channels, direct links,
// phones). Not a public header.
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/diag/guard.hpp"
#include "internal/relay/chan.hpp"
#include "internal/relay/relay.hpp"
#include "internal/relay/reports.hpp"
#include "lib/base/tasks.hpp"
#include "lib/net/local.hpp"
#include "lib/net/loopback.hpp"

namespace tolvo::relay {

using Steady = std::chrono::steady_clock;

inline constexpr size_t kQueueSize = 256;
inline constexpr size_t kMaxRequests = 32;
// Answers reach the phone in pieces of at most 32 KiB, as the loopback client reads them.
static_assert(net::LoopbackClient::kPiece == 32768);
inline constexpr size_t kWriterQueue = 16;
inline constexpr size_t kMaxFrame = 1 << 20;
inline constexpr size_t kPlainMost = 524288;
inline constexpr size_t kEndedMost = 256;
// Relay channels one device may hold open, as many as its direct links.
inline constexpr size_t kMaxDeviceChannels = 8;
// A thread whose task is done waits this long for the next one, so that a busy channel does
// not start a thread for every call.
inline constexpr auto kKeepThread = std::chrono::seconds(10);

// Where a channel's sealed frames go.
class Link {
 public:
  virtual ~Link() = default;
  virtual Status send(const Context& ctx, std::string_view frame) = 0;
  // Frames in order, handed to the socket together where it can take them so.
  virtual Status send_many(const Context& ctx, const std::vector<std::string>& frames) {
    for (const auto& f : frames) TRY_STATUS(send(ctx, f));
    return {};
  }
};

struct DirectState {
  std::function<void()> replied, proved;
  std::atomic<int> state{0};  // 0 waiting for proof, 1 proved, 2 failed
  std::atomic<bool> here{false};
};

// One call in flight.
struct Pending {
  Context ctx;
  std::shared_ptr<Chan<std::string>> chunks;  // a streamed body's pieces, or none
};

struct Channel {
  std::string id;   // as the relay wrote it, for the close notice; empty on a direct link
  std::string key;  // the table key: the lower-case id
  std::string raw;  // the 8 id bytes
  uint64_t opened = 0;  // the order of opening, so the oldest of a device's channels can go
  Context ctx = Context::background();
  Chan<std::string> in{kQueueSize};
  std::string key_hash;  // empty on a join channel
  std::shared_ptr<Link> out;
  std::shared_ptr<JoinChannel> join;  // on a join channel only
  std::shared_ptr<DirectState> direct;
  std::shared_ptr<Socket> ws;  // the relay connection it was opened on

  std::mutex mu;  // guards calls
  std::map<int64_t, std::shared_ptr<Pending>> calls;
};

// The inner frame inside every data frame.
struct Inner {
  std::string t;
  int64_t id = 0;
  std::string m, p, q;
  std::map<std::string, std::string> h;
  std::string b;
  bool more = false;
  int64_t s = 0;
  std::string e;
};
inline Inner inner(std::string t, int64_t id = 0) {
  Inner f;
  f.t = std::move(t);
  f.id = id;
  return f;
}
std::optional<Inner> decode_inner(std::string_view text);
std::string encode_inner(const Inner& f);

// The loopback origin's host and port; nullopt unless it is http on 127.0.0.1.
std::optional<std::pair<std::string, int>> loopback_of(const std::string& origin);
// The path and the query (one leading "?" dropped) resolved against the loopback origin; on
// failure status says why: 400 when it does not parse, 404 when it would leave the host.
Result<std::string> resolve_target(const std::string& origin, const std::string& path, std::string_view query,
                                   int& status);
// The four phone headers the API may see, under their usual names.
void copy_phone_headers(const std::map<std::string, std::string>& from, net::Headers& to);

struct Agent::Impl : std::enable_shared_from_this<Agent::Impl> {
  explicit Impl(Config c);

  Config cfg;
  std::shared_ptr<log::Logger> logger;
  log::Logger& log() { return *logger; }
  Steady::time_point now() const { return cfg.clock ? cfg.clock() : Steady::now(); }
  bool sleep(const Context& ctx, Steady::duration d) const {
    return cfg.sleep ? cfg.sleep(ctx, d) : !ctx.wait_for(d);
  }

  mutable std::mutex mu;
  std::mutex write_mu;
  std::mutex push_mu;

  // [mu]
  std::string state_word;
  std::vector<Phone> links;
  std::vector<std::string> unlinks;
  std::unordered_set<std::string> ended_set;
  std::map<std::string, std::shared_ptr<Channel>> chans;
  uint64_t chans_opened = 0;
  std::map<std::string, std::set<std::shared_ptr<Channel>>> direct;
  std::string refused;
  bool retry_all = false;
  std::set<std::string> retry_unlinks;
  bool retrying = false;
  Steady::duration retry_wait{0};
  std::optional<Steady::time_point> last_unsaved;
  std::shared_ptr<Socket> live;
  std::string live_computer;
  std::optional<Steady::time_point> last_new_id;

  // [push_mu]
  std::optional<std::string> last_sync;
  Steady::time_point last_sync_at{};
  std::optional<std::map<std::string, std::string>> listed;
  InviteSync invite_sync;
  std::unique_ptr<Reports> reports;

  // [mu] the running announcer, nudged by the phone watcher
  std::shared_ptr<PrivateRunner> private_runner;
  // The run loop's own: the announcer, the computer id it was started with, and its task.
  struct Announcing {
    std::shared_ptr<PrivateRunner> runner;
    Context ctx;
    std::string id;
    TaskGroup task{diag::guarded};
  };
  std::unique_ptr<Announcing> announcing;

  net::LoopbackClient loopback;  // the phones' calls, replayed on the bridge's own port
  Chan<int> kick_q{1};
  Context life = Context::background().child();  // ends with the agent
  Context run_ctx = life;                         // the running loop's, set as it starts
  TaskGroup tasks{kKeepThread};                   // channels, plain calls, the re-send timer
  std::atomic<size_t> plain_calls{0};             // plain calls whose tasks still run

  void set_state(const std::string& w) {
    std::lock_guard l(mu);
    state_word = w;
  }
  std::string refused_now() const {
    std::lock_guard l(mu);
    return refused;
  }
  void kick() { std::ignore = kick_q.try_push(1); }  // one pending wake-up is enough

  // Writes on the relay connection, one message at a time.
  Status write(const Context& ctx, Socket& ws, const nlohmann::ordered_json& frame);
  Status write_binary(const Context& ctx, Socket& ws, std::string_view bytes);
  Status write_text(const Context& ctx, Socket& ws, std::string_view text);
  // One frame built from the live connection's computer id, written within close_wait.
  bool send_live(const std::function<std::string(const std::string& computer_id)>& build);

  // session.cpp
  void run(const Context& ctx);
  Result<std::shared_ptr<Socket>> dial(const Context& ctx);
  Status session(const Context& ctx, const std::string& account);
  Status read_loop(const Context& ctx, const std::shared_ptr<Socket>& ws);
  std::string account();
  bool new_identity();
  Error closing(const Context& ctx, Socket& ws, const Error& err);
  nlohmann::ordered_json proxy(const Context& ctx, const nlohmann::json& req);
  // A plain call's task, or its refusal when kMaxRequests are in flight already.
  Status start_plain(const Context& ctx, const std::shared_ptr<Socket>& ws, nlohmann::json req);
  bool enrolled(const std::string& authorization);

  // announce.cpp: the announcer's start, stop and nudge
  void keep_private(const Context& ctx, const std::string& computer_id);
  void stop_private();
  void tell_private();

  // phones.cpp
  void unlink_key(const std::string& key_hash);
  void close_key_channels(const std::string& key_hash, bool mark_here);
  Status push_links_locked(const Context& ctx, Socket& ws);
  Status sync_phones_locked(const Context& ctx, Socket& ws);
  struct PhoneList {
    std::vector<std::string> hashes;
    std::map<std::string, std::string> roles;
  };
  PhoneList phone_list();
  void close_dropped(const std::map<std::string, std::string>& now_listed);
  void watch_phones(const Context& ctx);
  void unsaved(const std::string& of, const std::string& key_hash);
  void say_again();
  void link_all();

  // channel.cpp
  void open_channel(const Context& session_ctx, const std::shared_ptr<Socket>& ws, const std::string& id,
                    const std::string& key_hash, const std::string& join);
  void to_channel(std::string_view msg);
  // The same without waiting nor ending anything: false when the channel's queue is full,
  // which to_channel then handles on the reader.
  bool to_channel_now(std::string_view msg);
  void close_channel(const std::string& id);
  void close_channels();
  void serve_channel(const std::shared_ptr<Channel>& ch);
  // The device's oldest open relay channel when it holds more than its bound (mu held).
  std::shared_ptr<Channel> oldest_past_bound_locked(const std::string& key_hash);
  void send_close(const std::shared_ptr<Socket>& ws, const std::string& id);
};

}  // namespace tolvo::relay
