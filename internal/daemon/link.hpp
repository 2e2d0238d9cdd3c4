#pragma once
// The real link to the desktop app's daemon: where it lives (Host), how to reach it (Plan),
// and the client that carries one request at a time over a WebSocket to it.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/daemon.hpp"
#include "lib/log/log.hpp"
#include "lib/net/websocket.hpp"

namespace tolvo::daemon {

// "" gives "external"; "external", "internal" and "core" as written; anything else fails.
Result<std::string> parse_edition(std::string_view text);
int default_port(std::string_view edition);
// The port of a port file's text: the leading digits after trimming, 1 to 65535.
std::optional<int> parse_port_file(std::string_view text);

// One way to reach the daemon.
struct Endpoint {
  std::string network;  // "unix" or "tcp"
  std::string address;  // the socket path, or "127.0.0.1:<port>"
  std::string token;    // tcp only, when one could be read
  bool operator==(const Endpoint&) const = default;
};

// The result of one look for the daemon.
struct Plan {
  std::vector<Endpoint> attempts;  // the socket, then the port file's port
  std::optional<Endpoint> fallback;  // the edition's default port, when something listens there
  bool alive = false;   // the desktop app runs
  bool socket = false;  // the socket file exists and is no folder
};

// The endpoints in the order they are dialled: TCP with a token, the socket, TCP without.
std::vector<Endpoint> dial_order(const Plan& plan);

// Where the daemon lives. Read-only once made; every look is fresh.
struct Host {
  std::filesystem::path home;
  std::string edition = "external";
  // Who listens on a loopback port: its process id (0 when unknown), or nullopt.
  std::function<std::optional<int>(int port)> listen;
  std::function<std::string(int pid)> token;  // the daemon's token read from a process
  std::function<bool()> alive;                // whether the desktop app runs
  std::vector<std::filesystem::path> apps;    // bundles of the install check; empty: the default

  std::filesystem::path socket_path() const;
  std::filesystem::path port_path() const;
  // The Plan is given in every case; failed, when set, tells why nothing can be tried.
  Plan plan(std::optional<Failure>& failed) const;
  bool socket_exists() const;
  bool installed() const;
  // Changes whenever the socket or port file appears, goes or is written anew.
  std::string mark() const;
  Failure quit() const;  // the failure for a desktop app that does not run
  Endpoint tcp(int port, int pid) const;
  std::optional<int> port_file() const;
};

// A Host of home with the platform's process lookups; fails without a home folder.
Result<Host> new_host(std::string edition, std::filesystem::path home);

struct ClientOptions {
  // Replaces the whole endpoint search of a dial when set (tests).
  std::function<Result<std::unique_ptr<net::WebSocket>>(const Context&, const Endpoint&)> dial_endpoint{};
  std::chrono::milliseconds quit_wait{0};  // zero or less: 30 s
  std::function<std::chrono::system_clock::time_point()> clock{};  // unset: the system clock
  std::shared_ptr<log::Logger> logger{};  // the default logger when unset
};

// The real daemon client: one connection kept open, one request on the wire at a time.
class Client : public Caller, public SignIn, public Uploader {
 public:
  static constexpr size_t kReadLimit = 32u << 20;
  static constexpr std::chrono::seconds kDialWait{5};
  static constexpr std::chrono::seconds kWriteWait{10};
  static constexpr std::chrono::seconds kDefaultTimeout{10};
  static constexpr std::chrono::seconds kQuitWait{30};
  static constexpr std::chrono::seconds kUploadWait{20};

  explicit Client(std::shared_ptr<const Host> host, ClientOptions opt = {});
  ~Client() override;

  Result<nlohmann::json> call(const Context& ctx, const nlohmann::json& request, const Opt& opt) override;
  Snapshot snapshot() override;
  std::pair<std::string, bool> call_sign_in(const Context& ctx) override;
  Result<std::string> upload(const Context& ctx, const std::string& filename, const std::string& mime_type,
                             std::string_view data) override;

 private:
  struct Round;
  Result<nlohmann::json> round(const Context& ctx, const nlohmann::json& request, const std::string& type,
                               const Opt& opt);
  Status dial(const Context& ctx);
  void forget();  // closes the connection with 1001 and drops it
  std::chrono::system_clock::time_point now() const;

  std::shared_ptr<const Host> host_;
  ClientOptions opt_;
  std::mutex mu_;  // held for a whole round trip
  std::unique_ptr<net::WebSocket> conn_;
  std::atomic<int> inflight_{0};
  mutable std::mutex last_mu_;
  std::string last_err_;
  std::optional<Failure> quit_;
  std::chrono::system_clock::time_point quit_until_{};
  std::string quit_mark_;
};

}  // namespace tolvo::daemon
