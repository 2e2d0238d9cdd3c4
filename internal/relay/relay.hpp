#pragma once
// The relay agent: the bridge's one link to the relay service. It says hello, keeps the relay
// told which phones may connect, opens an end-to-end channel for each phone, replays the
// phone's sealed HTTP calls on the bridge's loopback port, serves the same channels over a
// phone's direct link, and answers plain calls of phones that have no end-to-end key. The
// frames are told in docs/wire-protocol.md.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/diag/queue.hpp"
#include "internal/discovery/discovery.hpp"
#include "internal/e2e/e2e.hpp"
#include "internal/notify/notify.hpp"
#include "internal/relay/announce.hpp"
#include "internal/relay/join.hpp"
#include "internal/relay/pairbox.hpp"
#include "internal/relay/socket.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::net {
class LocalServer;
}

namespace tolvo::relay {

// The built-in relay origin, a build setting (TOLVO_RELAY_DEFAULT_ORIGIN). The standard one never
// resolves: a bridge that is not pointed at a relay service contacts no one.
std::string_view default_origin();
// The built-in second origin; it never resolves.
inline constexpr std::string_view kDefaultFallback = "https://relay-2.tolvo.invalid";
// The origin the bridge links to: the run-time setting (TOLVO_RELAY_ORIGIN) when it is set, else
// the built-in one.
std::string origin_in_use(std::string_view setting, std::string_view built_in = default_origin());

inline const Error ErrBadOrigin = Error::sentinel("relay origin must be https");

// A device the relay may connect.
struct Phone {
  std::string key_hash;  // 64 lowercase hexadecimal digits
  std::string role;      // "owner", "member" or "guest"
  bool shared = false;   // inherited from the Mac that added this host
};

// How a direct link ended.
enum class DirectEnd { DirectProved = 0, DirectClosedHere = 1, DirectDropped = 2, DirectFailed = 3 };

struct DirectHooks {
  std::function<void()> replied;  // right before the Mac's reply is written
  std::function<void()> proved;   // once, when the phone's first sealed frame opens
};

// The times of the link. The program uses these values; tests shorten them.
struct Timing {
  using D = std::chrono::steady_clock::duration;
  D refused_wait = std::chrono::seconds(60);
  D new_id_every = std::chrono::seconds(600);
  D unsaved_wait = std::chrono::seconds(10);
  D unsaved_most = std::chrono::seconds(600);
  D unsaved_calm = std::chrono::seconds(1800);
  D hello_wait = std::chrono::seconds(15);
  D direct_first_wait = std::chrono::seconds(5);
  D sync_every = std::chrono::seconds(2);
  D sync_refresh = std::chrono::seconds(120);
  D report_every = std::chrono::seconds(60);
  D dial_wait = std::chrono::seconds(15);
  D close_wait = std::chrono::seconds(5);
  D closing_read = std::chrono::seconds(2);
  D plain_call = std::chrono::seconds(100);
};

// The relay files of the data folder, read afresh at each turn of the loop. Unset hooks are
// filled from Config::dir when it is given; without it they read as: switch on, no identity,
// no account.
struct Files {
  std::function<bool()> remote_on;
  struct Computer {
    std::string id, secret;
  };
  std::function<Result<Computer>()> load_computer;
  // The account, made when missing; made is true when this call made it.
  struct Ensured {
    std::string account;
    bool made = false;
  };
  std::function<Result<Ensured>()> ensure_account;
  std::function<std::string()> stored_account;
  // A new computer identity; returns its id.
  std::function<Result<std::string>()> new_computer;
};

struct Config {
  std::string origin;
  std::string fallback;
  std::string dir;       // the data folder
  std::string loopback;  // "http://127.0.0.1:<port>"
  // The handler behind that port, which the channels' calls are served by in-process; unset:
  // they are replayed on the port.
  std::shared_ptr<net::LocalServer> local;
  int port = 0;
  std::function<std::string()> name;  // unset: "Mac"
  bool make_account = false;
  std::function<std::vector<Phone>()> phones;
  std::shared_ptr<log::Logger> log;  // unset: the default logger
  std::optional<e2e::PrivateKey> mac_key;
  std::function<std::optional<e2e::PublicKey>(const std::string& key_hash)> phone_key;
  std::string version;
  std::string channel_secret;
  std::function<void(const std::string& token)> on_push_gone;
  std::function<std::vector<std::string>()> invites;  // hashes of the live invites
  JoinHooks join;
  std::shared_ptr<diag::ReportBox> reports;  // the consented problem reports, or none
  Files files;
  // The private LAN announcer runs while the loop does when there are grants and a mac_key.
  std::function<std::vector<discovery::Grant>()> grants;    // unset on a host
  PublishFn publish;                                        // unset: private_publish
  std::vector<std::string> environ;                         // the bridge's environment, the publisher's base
  std::function<std::optional<discovery::Addr>()> lan_addr;  // unset: discovery::system_lan_addr

  // The transport; unset: none, so no connection is made.
  Dialer dial;
  Timing timing;
  // Waits d unless ctx ends first (true when d passed). Unset: the context's own wait.
  std::function<bool(const Context&, std::chrono::steady_clock::duration)> sleep;
  std::function<std::chrono::steady_clock::time_point()> clock;  // unset: the steady clock
};

// The SHA-256 of a text as 64 lowercase hexadecimal digits: a device's name on the link.
std::string hash_key(std::string_view text);
// Whether a phone's call may be replayed: GET or POST of /healthz or below /api/.
bool proxy_path(std::string_view method, std::string_view path);
// The /mac socket address of an accepted origin.
Result<std::string> socket_url(std::string_view origin);
// Where the relay link's origin serves its "/join" page, which invite links open: its scheme,
// host and port, as the link dials them. Fails for an origin the link refuses.
Result<std::string> join_origin(std::string_view origin);
// The browser client's address for a plain https origin, else empty.
std::string browser_client_url(std::string_view origin);

class Agent {
 public:
  explicit Agent(Config cfg);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The link's loop for the life of the bridge; returns when ctx ends, every task joined.
  void run(const Context& ctx);

  // "off", "local", "no-account", "dialing", "up", "full" or "limited".
  std::string state() const;

  // Hooks of the HTTP API; each returns at once.
  void link(const std::string& key_hash, const std::string& role);
  void unlink(const std::string& key_hash);
  void ended(const std::string& key_hash);
  void close_key(const std::string& key_hash);
  void invites_changed();
  void reports_added();

  // Serves a phone's direct link until it ends; the socket is closed when it returns.
  DirectEnd serve_direct(const Context& ctx, std::shared_ptr<Socket> ws, const std::string& key_hash,
                         DirectHooks hooks);

  // The senders on the live connection. A push or activity made while the link is down is
  // lost: they answer false at once.
  bool send_push(const notify::Push& push);
  bool send_activity(const std::string& token, const std::string& env, const std::map<std::string, int64_t>& state,
                     int64_t stale);
  // A browser's sealed pairing box, after the pending links and the phone list.
  Status send_pairbox(const std::string& pairing, const std::string& sealed);
  // One text frame on the live connection; ErrNotUp without one.
  Status send_frame(const Context& ctx, std::string_view frame);
  // The computer id said in the live connection's hello, empty when none is up.
  std::string live_computer() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tolvo::relay
