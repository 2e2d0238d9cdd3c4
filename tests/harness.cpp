#include "tests/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/base/context.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::test {

namespace {

bool name_is_ours(std::string_view entry) {
  return entry.starts_with("TOLVO_") || entry.starts_with("PELK_");
}

// Whether the socket listening on the port belongs to a process other than pid. The port was
// free when it was picked, but another test's bridge may take it before this one binds, and its
// /healthz must not pass for this bridge's. No listening socket seen (another network
// namespace) proves nothing.
bool held_by_other(int pid, int port) {
  if (port <= 0) return false;
  const std::string suffix = fmt::format(":{:04X}", port);
  std::set<std::string> links;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream tcp(table);
    std::string line;
    std::getline(tcp, line);  // the head
    while (std::getline(tcp, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && local.ends_with(suffix)) links.insert("socket:[" + inode + "]");
    }
  }
  if (links.empty()) return false;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    std::error_code rec;
    if (links.contains(fs::read_symlink(e.path(), rec).string())) return false;
  }
  return true;
}

}  // namespace

int free_port_pair() {
  for (int tries = 0; tries < 200; ++tries) {
    int port = 0;
    int a = tolvo::testing::bind_loopback(0, &port);
    if (a < 0) continue;
    if (port >= 65535) {
      ::close(a);
      continue;
    }
    int b = tolvo::testing::bind_loopback(port + 1, nullptr);
    ::close(a);
    if (b >= 0) {
      ::close(b);
      return port;
    }
  }
  throw std::runtime_error("no free port pair on loopback");
}

Bridge::Bridge(const fs::path& dir) : home_("tolvo-home") {
  if (dir.empty()) {
    own_dir_.emplace("tolvo-dir");
    dir_ = own_dir_->path();
  } else {
    dir_ = dir;
  }
}

Bridge::~Bridge() {
  if (child_ && !exit_) {
    std::ignore = child_->signal(SIGKILL);  // already gone is fine: the wait below reaps it
    if (auto e = child_->wait(); e) exit_ = *e;
  }
  if (auto tmux = proc::look_path("tmux")) {
    proc::Spec kill;
    kill.argv = {tmux->string(), "kill-server"};
    kill.env = {"TMUX_TMPDIR=" + tmux_.path().string()};
    kill.inherit_env = false;
    // No server there (no terminal was opened) is the usual case.
    std::ignore = proc::run(Context::background().with_timeout(5s), kill);
  }
  for (auto& r : readers_) r.request_stop();
  readers_.clear();  // joins
}

// Starts left to try after a port this harness chose was taken before serve could listen on it.
thread_local int port_retries = 5;

Result<std::unique_ptr<Bridge>> Bridge::start(BridgeOptions opt) {
  std::unique_ptr<Bridge> b(new Bridge(opt.dir));
  std::vector<std::string> args = opt.args;
  const bool our_port = args.empty();
  if (args.empty()) {
    b->port_ = free_port_pair();
    args = {"serve", "--addr", fmt::format("127.0.0.1:{}", b->port_)};
  } else {
    // A port given by the caller is found after "--addr".
    for (size_t i = 0; i + 1 < args.size(); ++i) {
      if (args[i] == "--addr" || args[i] == "-addr") {
        auto colon = args[i + 1].rfind(':');
        if (colon != std::string::npos) b->port_ = std::atoi(args[i + 1].c_str() + colon + 1);
      }
    }
  }

  std::vector<std::string> env;
  for (auto& e : proc::current_env()) {
    if (!name_is_ours(e)) env.push_back(e);
  }
  env.push_back("TOLVO_DIR=" + b->dir().string());
  env.push_back("HOME=" + b->home().string());
  env.push_back("TOLVO_QUIET=1");
  env.push_back("TMUX_TMPDIR=" + b->tmux_.path().string());
  for (auto& e : opt.env) env.push_back(e);

  proc::Spec spec;
  spec.argv = opt.wrapper;
  spec.argv.push_back(tolvo_binary().string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = proc::merge_env({}, env);
  spec.inherit_env = false;
  spec.in = proc::Stdio::Null;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::Pipe;
  b->child_.emplace(TRY_WRAP(proc::Child::start(spec), "harness: start tolvo"));

  Bridge* self = b.get();
  int out_fd = ::dup(b->child_->stdout_fd());
  int err_fd = ::dup(b->child_->stderr_fd());
  b->readers_.emplace_back([self, out_fd](std::stop_token st) { self->read_loop(out_fd, &self->out_, st); });
  b->readers_.emplace_back([self, err_fd](std::stop_token st) { self->read_loop(err_fd, &self->err_, st); });

  if (!opt.wait_healthy) return b;
  auto until = std::chrono::steady_clock::now() + opt.start_timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (!b->running()) {
      // The readers may not have taken the last of its output yet: its message is the answer.
      for (int i = 0; i < 100 && b->readers_done_.load() < 2; ++i) std::this_thread::sleep_for(20ms);
      // The free port pair is only free when it was looked at: another test may take it first.
      if (our_port && port_retries > 0 && b->err().find("Address already in use") != std::string::npos) {
        --port_retries;
        auto again = start(opt);
        ++port_retries;
        return again;
      }
      return fail(Error(fmt::format("harness: tolvo ended before it answered (code {}):\n{}\n{}",
                                    b->exit_ ? b->exit_->code : -1, b->out(), b->err())));
    }
    auto r = b->call("GET", "/healthz", {}, {}, 0, 1s);
    if (r && r->status == 200 && !held_by_other(b->child_->pid(), b->port_)) return b;
    std::this_thread::sleep_for(50ms);
  }
  return fail(Error(fmt::format("harness: /healthz did not answer in time:\n{}\n{}", b->out(), b->err())));
}

void Bridge::read_loop(int fd, std::string* into, std::stop_token st) {
  char buf[4096];
  while (!st.stop_requested()) {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard l(mu_);
    into->append(buf, static_cast<size_t>(got));
  }
  ::close(fd);
  readers_done_.fetch_add(1);
}

std::string Bridge::url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

Result<net::ClientResponse> Bridge::call(std::string method, std::string_view path, std::string body,
                                         net::Headers headers, int port,
                                         std::chrono::milliseconds timeout) const {
  net::ClientRequest req;
  req.method = std::move(method);
  req.url = fmt::format("http://127.0.0.1:{}{}", port ? port : port_, path);
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.timeout = timeout;
  req.connect_timeout = std::min<std::chrono::milliseconds>(timeout, 2s);
  return net::fetch(Context::background(), req);
}

std::string Bridge::local_key() const { return std::string(str::trim(tolvo::testing::read_file(dir() / "local.key"))); }

net::Headers Bridge::local_headers() const {
  net::Headers h;
  h.set("X-Pelk-Local", local_key());
  return h;
}

int Bridge::reach_as(const std::string& token) const {
  net::Headers h;
  h.add("X-Pelk-Mobile", "1");
  h.add("Authorization", "Bearer " + token);
  auto r = get("/api/reach", std::move(h));
  return r ? r->status : 0;
}

std::string Bridge::out() const {
  std::lock_guard l(mu_);
  return out_;
}

std::string Bridge::err() const {
  std::lock_guard l(mu_);
  return err_;
}

bool Bridge::wait_output(std::string_view text, std::chrono::milliseconds timeout) const {
  auto until = std::chrono::steady_clock::now() + timeout;
  do {
    {
      std::lock_guard l(mu_);
      if (out_.find(text) != std::string::npos || err_.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(20ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

void Bridge::signal(int sig) {
  if (child_ && !exit_) std::ignore = child_->signal(sig);  // a child that already ended shows at wait_exit
}

std::optional<proc::Exit> Bridge::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto r = child_->wait_for(timeout);
  if (r && *r) exit_ = **r;
  if (exit_) {
    // Let the readers take the last of the output (they end at the pipes' end).
    auto until = std::chrono::steady_clock::now() + 1s;
    while (readers_done_.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  }
  return exit_;
}

bool Bridge::running() {
  if (exit_) return false;
  auto r = child_->wait_for(0ms);
  if (r && *r) exit_ = **r;
  return !exit_;
}

std::vector<int> Bridge::children() const {
  std::vector<int> kids;
  int me = child_->pid();
  for (auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == me) kids.push_back(std::stoi(name));
  }
  return kids;
}

Result<std::string> tmux_at(const fs::path& sockets, const std::vector<std::string>& args) {
  proc::Spec s;
  s.argv = {"/usr/bin/tmux"};
  s.argv.insert(s.argv.end(), args.begin(), args.end());
  s.env = {"TMUX_TMPDIR=" + sockets.string(), "PATH=/usr/bin:/bin"};
  s.inherit_env = false;
  auto out = TRY(proc::run(Context::background().with_timeout(5s), s));
  if (!out.exit.ok()) return fail(out.err);
  return out.out;
}

json newest_sessions(int n) {
  json list = json::array();
  for (int i = 0; i < n; ++i) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "2026-02-01T10:%02d:00Z", i);
    list.push_back({{"id", "new-" + std::to_string(10000 + i)}, {"projectId", "proj-0001"}, {"updatedAt", stamp}});
  }
  return list;
}

net::Headers bearer_headers(const std::string& token) {
  net::Headers h;
  h.set("Authorization", "Bearer " + token);
  h.set("X-Pelk-Mobile", "1");
  return h;
}

net::Headers channel_headers(std::string_view secret, const std::string& token) {
  net::Headers h;
  h.set("X-Pelk-Mobile", "1");
  h.set("Authorization", "Bearer " + token);
  h.set("X-Pelk-Channel", std::string(secret));
  h.set("X-Pelk-Channel-Key", crypto::sha256_hex(token));
  return h;
}

net::Headers join_headers(std::string_view secret, const std::string& hash, const std::string& phone_key,
                          const std::string& code) {
  net::Headers h;
  h.add("X-Pelk-Mobile", "1");
  h.add("Content-Type", "application/json");
  h.add("X-Pelk-Channel", std::string(secret));
  h.add("X-Pelk-Join", hash);
  h.add("X-Pelk-Join-Key", phone_key);
  h.add("X-Pelk-Join-Code", code);
  return h;
}

Result<proc::Output> tolvo_command(const Bridge& b, const std::vector<std::string>& args) {
  proc::Spec spec;
  spec.argv = {tolvo_binary().string()};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = {"TOLVO_DIR=" + b.dir().string(), "HOME=" + b.home().string(), "TOLVO_KEY="};
  return proc::run(Context::background().with_timeout(20s), spec);
}

Result<std::string> join_by_invite(const Bridge& b, std::string_view secret, const std::string& name, char phone) {
  auto added = TRY(tolvo_command(b, {"user", "add", name, "--qr"}));
  if (!added.exit.ok()) return failf("user add: {}", added.err);
  // The printed link carries the invite's secrets; its hash is on disk for the bridge.
  std::string hash;
  auto invites = nlohmann::json::parse(tolvo::testing::read_file(b.dir() / "invites.json"), nullptr, false);
  for (const auto& v : invites.is_array() ? invites : nlohmann::json::array()) {
    if (v.value("name", "") == name) hash = v.value("hash", "");
  }
  if (hash.empty()) return failf("no invite named {} in invites.json", name);
  auto asked = TRY(b.call("POST", "/api/join", R"({"platform":"ios"})",
                          join_headers(secret, hash, crypto::base64_encode(std::string(32, phone)), "1234")));
  auto answer = nlohmann::json::parse(asked.body, nullptr, false);
  std::string key = answer.is_object() ? answer.value("key", "") : "";
  if (asked.status != 200 || key.empty()) return failf("join answered {}: {}", asked.status, asked.body);
  return key;
}

}  // namespace tolvo::test
