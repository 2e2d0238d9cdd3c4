#pragma once
// Runs the real `tolvo` binary for integration tests: a fresh data folder and home in temp
// folders, TOLVO_QUIET=1, a free loopback port, and an HTTP client aimed at it.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/net/client.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The built `tolvo` program, and temp folders removed on destruction (the shared fixtures).
using tolvo::testing::process_alive;
using tolvo::testing::TempDir;
using tolvo::testing::tolvo_binary;
// What every test of the program reads and writes with: JSON, files, scripts, and waiting for
// the program to get somewhere.
using nlohmann::json;
using tolvo::testing::read_file;
using tolvo::testing::wait_until;
using tolvo::testing::write_file;
using tolvo::testing::write_script;

// A loopback port p, free at the time of the call, whose neighbour p+1 (the tunnel door) is
// free too.
int free_port_pair();

// The headers of a phone's call as the relay agent replays it from the device's encrypted
// channel: the client header, the device's token, the channel secret and the token's key hash.
net::Headers channel_headers(std::string_view secret, const std::string& token);
// The headers of a phone's join call as the relay agent replays it from the join channel: the
// channel secret, the invite's hash, the phone's key (standard base64) and the join's code,
// never an Authorization header.
net::Headers join_headers(std::string_view secret, const std::string& hash, const std::string& phone_key,
                          const std::string& code);

// A phone's headers: the client header and its bearer token.
net::Headers bearer_headers(const std::string& token);

// A desk app's list of n sessions of project "proj-0001" ("new-10000" on, a minute apart from
// 2026-02-01T10:00:00Z, n at most 60): enough to push an older session out of the recent 50.
json newest_sessions(int n);

// One long answer read as it comes, chunk framing removed.
class StreamClient {
 public:
  StreamClient(int port, const std::string& key, const std::string& target)
      : StreamClient(port, target, bearer_headers(key)) {}
  // A GET with these headers besides Host.
  StreamClient(int port, const std::string& target, const net::Headers& headers)
      : fd_(tolvo::testing::connect_loopback(port)) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers.all()) req += k + ": " + v + "\r\n";
    req += "\r\n";
    if (fd_ >= 0) std::ignore = ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
    timeval tv{.tv_sec = 0, .tv_usec = 200'000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~StreamClient() { close(); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int status() {
    fill_until([&] { return raw_.find("\r\n\r\n") != std::string::npos; }, 5s);
    auto end = raw_.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    head_ = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    return std::stoi(head_.substr(9, 3));
  }
  const std::string& head() const { return head_; }
  // The next body line (chunk framing removed); empty when none came in time.
  std::string line(std::chrono::milliseconds timeout = 5s) {
    fill_until([&] { return dechunk(), body_.find('\n') != std::string::npos; }, timeout);
    auto nl = body_.find('\n');
    if (nl == std::string::npos) return "";
    std::string out = body_.substr(0, nl + 1);
    body_.erase(0, nl + 1);
    return out;
  }
  // Whether the answer ended (last chunk or close) within timeout.
  bool ends_within(std::chrono::milliseconds timeout) {
    fill_until([&] { return closed_ || raw_.find("\r\n0\r\n\r\n") != std::string::npos || raw_.starts_with("0\r\n"); },
               timeout);
    return closed_ || raw_.find("0\r\n\r\n") != std::string::npos;
  }
  // Waits until the body holds text; the body so far either way.
  std::string until(std::string_view text, std::chrono::milliseconds timeout = 5s) {
    fill_until([&] { return dechunk(), body_.find(text) != std::string::npos; }, timeout);
    return body_;
  }
  // The body so far, after waiting a little.
  std::string drain(std::chrono::milliseconds d) {
    fill_until([] { return false; }, d);
    dechunk();
    return std::exchange(body_, "");
  }

 private:
  template <class P>
  void fill_until(P&& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    while (!done() && std::chrono::steady_clock::now() < end && fd_ >= 0) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) raw_.append(buf, static_cast<size_t>(n));
      if (n == 0) {
        closed_ = true;
        break;
      }
    }
  }
  void dechunk() {
    for (;;) {
      auto crlf = raw_.find("\r\n");
      if (crlf == std::string::npos) return;
      size_t size = std::stoul(raw_.substr(0, crlf), nullptr, 16);
      if (raw_.size() < crlf + 2 + size + 2) return;
      body_ += raw_.substr(crlf + 2, size);
      raw_.erase(0, crlf + 2 + size + 2);
    }
  }
  int fd_ = -1;
  bool closed_ = false;
  std::string raw_, head_, body_;
};


// One command of /usr/bin/tmux on the server of this socket folder (TMUX_TMPDIR), within 5 s;
// its output, or its error output as the failure.
Result<std::string> tmux_at(const fs::path& sockets, const std::vector<std::string>& args);

struct BridgeOptions {
  // Arguments after the program name; empty means {"serve", "--addr", "127.0.0.1:<port>"}.
  std::vector<std::string> args{};
  // "NAME=value" entries added after the defaults (TOLVO_DIR, HOME, TOLVO_QUIET=1); an entry
  // here wins over a default of the same name.
  std::vector<std::string> env{};
  // Wait for GET /healthz to answer before start() returns.
  bool wait_healthy = true;
  std::chrono::milliseconds start_timeout{30'000};  // a bound only: sanitizer builds under a full ctest start slowly
  // Words put in front of the program (for example {"unshare", "-n", "--"}).
  std::vector<std::string> wrapper{};
  // An existing data folder to use (kept afterwards); empty: a fresh one.
  fs::path dir{};
};

// One running `tolvo` process. Its standard output and error are collected as it runs.
// Destruction kills the process if it still runs.
class Bridge {
 public:
  // Starts the program; with wait_healthy, fails when /healthz does not answer in time or
  // the process ends first (the failure text carries its output).
  static Result<std::unique_ptr<Bridge>> start(BridgeOptions opt = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  int port() const { return port_; }
  int pid() const { return child_->pid(); }
  std::string url(std::string_view path = "/") const;  // "http://127.0.0.1:<port><path>"
  const fs::path& dir() const { return dir_; }  // TOLVO_DIR
  const fs::path& home() const { return home_.path(); }

  // One HTTP call to the main door (or another port of this computer's loopback).
  Result<net::ClientResponse> call(std::string method, std::string_view path, std::string body = {},
                                   net::Headers headers = {}, int port = 0,
                                   std::chrono::milliseconds timeout = 10s) const;
  Result<net::ClientResponse> get(std::string_view path, net::Headers headers = {}) const {
    return call("GET", path, {}, std::move(headers));
  }
  // The text of "local.key" in the data folder, trimmed, for X-Pelk-Local.
  std::string local_key() const;
  // Headers of a call from this computer's own command line or companion: X-Pelk-Local.
  net::Headers local_headers() const;
  // GET /api/reach as a phone with this bearer token: the status, 0 when the call failed.
  int reach_as(const std::string& token) const;

  std::string out() const;  // standard output so far
  std::string err() const;  // standard error so far
  // Waits until the collected output (either stream) holds text.
  bool wait_output(std::string_view text, std::chrono::milliseconds timeout = 5s) const;

  // Sends sig to the process.
  void signal(int sig);
  // Waits for the process to end; nullopt when it still runs after timeout.
  std::optional<proc::Exit> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  // Processes whose parent is this process, as the system lists them now.
  std::vector<int> children() const;

 private:
  explicit Bridge(const fs::path& dir);
  void read_loop(int fd, std::string* into, std::stop_token st);

  std::optional<TempDir> own_dir_;
  fs::path dir_;
  TempDir home_;
  // The bridge's tmux server (thread terminals) lives here, never on the user's, and is
  // ended with the bridge; a test that gives TMUX_TMPDIR itself owns its server.
  TempDir tmux_{"tolvo-tmux"};
  int port_ = 0;
  std::optional<proc::Child> child_;
  std::optional<proc::Exit> exit_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::atomic<int> readers_done_{0};
  std::vector<std::jthread> readers_;
};

// `tolvo args…` run as this computer's command line on b's data folder and home, within 20 s.
Result<proc::Output> tolvo_command(const Bridge& b, const std::vector<std::string>& args);
// The key of a phone that joins b by the QR invite `tolvo user add name --qr` prints, through
// the join channel with this secret (b's TOLVO_TEST_CHANNEL_SECRET); the phone's key is 32
// bytes of phone. A failure when it was not let in.
Result<std::string> join_by_invite(const Bridge& b, std::string_view secret, const std::string& name, char phone);

}  // namespace tolvo::test
