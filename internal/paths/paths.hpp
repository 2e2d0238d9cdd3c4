#pragma once
// The reach paths: the bridge's own ways in besides the relay. The manager keeps the wanted
// state (tunnel.json and the own-domain token in a secret store), runs one supervision loop
// that starts, stops and restarts the own-domain and the quick tunnel with a back-off, and
// tells phones (paths()) and the setup page (status()) which paths work right now. Tailscale
// addresses are found without any setting.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <nlohmann/json.hpp>

#include "internal/paths/hostname.hpp"
#include "internal/secrets/secrets.hpp"
#include "internal/tunnel/tunnel.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/event.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"

namespace tolvo::paths {

using Ip = boost::asio::ip::address;
using Clock = std::chrono::steady_clock;

inline const Error ErrHostname = Error::sentinel("enter the tunnel's public hostname, such as tunnel.example.com");
inline const Error ErrToken = Error::sentinel("paste the tunnel's token from the Cloudflare dashboard");
inline const Error ErrKeychain = Error::sentinel("the Keychain did not keep the token");

// The own-domain token's name in the secret store.
inline constexpr const char* kTokenName = "own-domain";

// The whole of tunnel.json.
struct Settings {
  std::string hostname;  // clean form; empty when none
  bool quick = false;
};

// GET /api/paths: every key left out when empty.
struct Answer {
  std::vector<std::string> tailscale;
  std::string domain;  // "https://" and the hostname, while the own-domain tunnel is up
  std::string quick;   // the quick tunnel's address, while it is up
  nlohmann::ordered_json json() const;
};

// The address-and-port texts at which a listener bound to listen (host:port) is reached at ips.
std::vector<std::string> reachable(std::string_view listen, const std::vector<Ip>& ips);

// This computer's tailnet IPv4 addresses, from the `tailscale` tool's status, kept only when an
// interface holds them, and cached for keep. Safe for concurrent callers: one lookup at a time.
class Tailscale {
 public:
  static constexpr size_t kMaxStatus = 8 << 20;
  // The status JSON; empty: run_status.
  std::function<Result<std::string>(const Context&)> status;
  // The interface addresses; empty: interface_addrs.
  std::function<Result<std::vector<Ip>>()> own;
  std::chrono::milliseconds keep{0};  // zero: 30 s
  std::function<Clock::time_point()> clock;  // unset: the system clock
  std::vector<std::string> environ;  // the bridge's environment, run_status's base

  std::vector<Ip> addresses(const Context& ctx);

 private:
  std::vector<Ip> look(const Context& ctx);
  std::mutex mu_;
  bool has_ = false;
  Clock::time_point at_{};
  std::vector<Ip> last_;
};
// Runs `tailscale status --json` from PATH with the plain part of environ; at most kMaxStatus
// bytes.
Result<std::string> run_status(const Context& ctx, const std::vector<std::string>& environ);
Result<std::vector<Ip>> interface_addrs();

using RunOwn = std::function<Status(const Context&, const std::string& bin, const std::vector<std::string>& environ,
                                    const std::string& origin, const std::string& token,
                                    const std::function<void(bool)>& on_up)>;
using RunQuick = std::function<Status(const Context&, const std::string& bin, const std::vector<std::string>& environ,
                                      const std::string& port, tunnel::State* state,
                                      const std::function<void(const std::string&)>& on_url)>;

class Manager {
 public:
  // Filled by the serve wiring before run().
  std::string dir;                         // holds tunnel.json
  std::shared_ptr<secrets::Keys> tokens;  // the own-domain token's store
  std::string listen;                      // the main door's bound host:port
  std::string origin;                      // "http://127.0.0.1:<tunnel door port>", "" without one
  std::shared_ptr<Tailscale> tailscale;    // empty: no Tailscale addresses
  std::function<Result<std::string>()> look;  // empty: tunnel::look
  std::function<bool()> remote_on;            // empty: on
  bool force_quick = false;                   // the tunnel command runs the quick tunnel anyway
  std::function<void(const std::string&)> on_quick_url;
  std::shared_ptr<log::Logger> log;  // empty: the default logger
  std::vector<std::string> environ;  // the bridge's environment, the tunnels' base
  // Stand-ins for tests; empty: the tunnel package's runs, 2 s ticks, 2 s pause, 300 s wait.
  RunOwn run_own;
  RunQuick run_quick;
  std::chrono::milliseconds every{0}, pause{0}, refused_wait{0};

  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The supervision loop: a pass at once, then on every tick or wake, until ctx ends; returns
  // after both tunnels' tasks have ended.
  void run(const Context& ctx);
  Answer paths(const Context& ctx);
  // The address of the tunnel that is up, the own domain's before the quick one; "" for none.
  std::string tunnel();
  TunnelStatus status(const Context& ctx);
  Status set_own(std::string_view hostname, std::string_view token);
  Status remove_own();
  Status set_quick(bool on);

 private:
  struct Runner {
    std::string key;  // the running task's identity; empty when none runs
    std::optional<Context> task;
    std::shared_ptr<Event> done;
    std::string status;  // "off", "starting", "up", "refused"; empty reads as "off"
    std::string reason;
    int fails = 0;
    Clock::time_point retry_at{};
    bool was_up = false;
    std::string refused_key;
  };

  void reconcile(const Context& loop);
  bool wanted_locked(bool on);  // a tunnel should run: loads the settings
  void load_locked();
  Status save_locked(const Settings& s);
  std::shared_ptr<Event> stop_locked(Runner& r, const std::string& status, const std::string& reason);
  void start_own_locked(const Context& loop, const std::string& key, const std::string& bin,
                        const std::string& token);
  void start_quick_locked(const Context& loop, const std::string& bin);
  void spawn_locked(Runner& r, const std::string& kind, const Context& task, std::function<Status()> body);
  void note_up(Runner& r, const std::string& key, bool up);
  void exited(Runner& r, const std::string& key, const Error& err, const std::string& kind);
  void wake();
  void own_changed_locked();
  bool remote() const { return !remote_on || remote_on(); }
  std::vector<std::string> tailnet(const Context& ctx);
  log::Logger& logger() const;

  std::mutex mu_;
  bool loaded_ = false;
  Settings settings_;
  bool has_token_ = false;
  int gen_ = 0;
  Runner own_, quick_;
  tunnel::State quick_url_;
  // The wake: room for one, so any number of wakes during a pass give one more pass.
  std::condition_variable kick_cv_;
  bool kick_ = false;
  // Every tunnel's thread; all are joined when the loop ends. A task ends with its last use of
  // the lock, so reaping it while the lock is held does not wait.
  TaskGroup tasks_;
};

}  // namespace tolvo::paths
