#include "tests/fakepelkd/fakepelkd.hpp"

#include <poll.h>
#include <unistd.h>

#include <random>
#include <stdexcept>

#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::fakepelkd {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::filesystem::path program() { return testing::build_dir() / "tests/fakepelkd/FakePelkd"; }

namespace {

std::string random_hex(size_t n) {
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back("0123456789abcdef"[rd() % 16]);
  return s;
}

}  // namespace

struct FakePelkd::Impl {
  Options opt;
  std::optional<proc::Child> child;
  std::thread reader;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<json> events;  // all but "ok" and "ready"
  int last_ok = 0;
  int seq = 0;
  bool ended = false;
  int port = 0;
  int pid = 0;
  std::vector<size_t> taken;  // request events taken by wait_request
  std::mutex send_mu;

  void read_loop(int fd) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      size_t nl;
      while ((nl = buf.find('\n')) != std::string::npos) {
        json ev = json::parse(buf.substr(0, nl), nullptr, false);
        buf.erase(0, nl + 1);
        if (!ev.is_object()) continue;
        std::lock_guard lk(mu);
        std::string kind = ev.value("event", "");
        if (kind == "ok") {
          last_ok = std::max(last_ok, ev.value("seq", 0));
        } else if (kind == "ready") {
          port = ev.value("port", 0);
          pid = ev.value("pid", 0);
        } else {
          events.push_back(std::move(ev));
        }
        cv.notify_all();
      }
    }
    std::lock_guard lk(mu);
    ended = true;
    cv.notify_all();
  }

  void command(json c) {
    std::lock_guard sl(send_mu);
    int n;
    {
      std::lock_guard lk(mu);
      n = ++seq;
    }
    c["seq"] = n;
    std::string line = c.dump() + "\n";
    if (!child || child->stdin_fd() < 0 ||
        proc::write_no_sigpipe(child->stdin_fd(), line.data(), line.size()) != ssize_t(line.size())) {
      throw std::runtime_error("fakepelkd: the program is gone");
    }
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 5s, [&] { return last_ok >= n || ended; }) || last_ok < n) {
      throw std::runtime_error("fakepelkd: the program did not take the command");
    }
  }

  void stop() {
    if (!child) return;
    child->close_stdin();
    if (auto r = child->wait_for(3s); !r || !*r) std::ignore = child->terminate(1s);
    if (reader.joinable()) reader.join();
    child.reset();
  }
};

FakePelkd::FakePelkd(Options opt) : impl_(std::make_unique<Impl>()) {
  auto& m = *impl_;
  if (opt.token.empty()) opt.token = random_hex(64);
  m.opt = opt;
  fs::path bin = program();
  if (opt.in_bundle) {
    fs::path dir = opt.home / "Applications" / "Pelk.app" / "Contents" / "MacOS";
    fs::create_directories(dir);
    fs::path link = dir / "FakePelkd";
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(bin, link);
    bin = link;
  }
  proc::Spec spec;
  spec.argv = {bin.string(), "--home", opt.home.string(), "--edition", opt.edition, "--port", std::to_string(opt.port)};
  if (!opt.unix_socket) spec.argv.push_back("--no-unix");
  if (!opt.tcp) spec.argv.push_back("--no-tcp");
  if (!opt.port_file) spec.argv.push_back("--no-port-file");
  spec.env = {"VRISK_WS_TOKEN=" + opt.token, "HOME=" + opt.home.string()};
  spec.in = proc::Stdio::Pipe;
  spec.out = proc::Stdio::Pipe;
  spec.err = proc::Stdio::Inherit;
  auto c = proc::Child::start(spec);
  if (!c) throw std::runtime_error("fakepelkd: cannot start: " + c.error().message());
  m.child.emplace(std::move(*c));
  int out = m.child->stdout_fd();
  m.reader = std::thread([&m, out] { m.read_loop(out); });
  std::unique_lock lk(m.mu);
  if (!m.cv.wait_for(lk, 10s, [&] { return m.pid != 0 || m.ended; }) || m.pid == 0) {
    lk.unlock();
    m.stop();
    throw std::runtime_error("fakepelkd: the program did not start listening");
  }
}

FakePelkd::~FakePelkd() { impl_->stop(); }

int FakePelkd::pid() const { return impl_->pid; }
int FakePelkd::port() const { return impl_->port; }
const std::string& FakePelkd::token() const { return impl_->opt.token; }
fs::path FakePelkd::socket_path() const {
  return impl_->opt.home / ".vrisk" / "ipc" / ("daemon-" + impl_->opt.edition + ".sock");
}
fs::path FakePelkd::port_path() const { return impl_->opt.home / ".vrisk" / ("daemon-" + impl_->opt.edition + ".port"); }

void FakePelkd::script(const std::string& type, json steps, int times, json when) {
  impl_->command({{"cmd", "script"}, {"type", type}, {"steps", std::move(steps)}, {"times", times}, {"when", std::move(when)}});
}
void FakePelkd::clear() { impl_->command({{"cmd", "clear"}}); }
void FakePelkd::push(const json& msg) { impl_->command({{"cmd", "push"}, {"msg", msg}}); }
void FakePelkd::drop() { impl_->command({{"cmd", "drop"}}); }
void FakePelkd::hello(bool on) { impl_->command({{"cmd", "hello"}, {"on", on}}); }
void FakePelkd::refuse(int count) { impl_->command({{"cmd", "refuse"}, {"count", count}}); }
void FakePelkd::upload_answer(int status, const std::string& body) {
  impl_->command({{"cmd", "upload"}, {"status", status}, {"body", body}});
}
void FakePelkd::reset_upload() { impl_->command({{"cmd", "upload"}}); }
void FakePelkd::stop() { impl_->stop(); }

std::vector<json> FakePelkd::events() const {
  std::lock_guard lk(impl_->mu);
  return impl_->events;
}

std::vector<json> FakePelkd::requests() const {
  std::vector<json> out;
  for (const auto& e : events()) {
    if (e.value("event", "") == "request") out.push_back(e["msg"]);
  }
  return out;
}

std::vector<json> FakePelkd::connects() const {
  std::vector<json> out;
  for (const auto& e : events()) {
    if (e.value("event", "") == "connect") out.push_back(e);
  }
  return out;
}

std::optional<json> FakePelkd::wait_request(const std::string& type, std::chrono::milliseconds timeout) {
  auto& m = *impl_;
  std::unique_lock lk(m.mu);
  std::optional<json> found;
  m.cv.wait_for(lk, timeout, [&] {
    for (size_t i = 0; i < m.events.size(); ++i) {
      const auto& e = m.events[i];
      if (e.value("event", "") != "request" || !e["msg"].is_object() || e["msg"].value("type", "") != type) continue;
      if (std::find(m.taken.begin(), m.taken.end(), i) != m.taken.end()) continue;
      m.taken.push_back(i);
      found = e;
      return true;
    }
    return m.ended;
  });
  return found;
}

std::optional<json> FakePelkd::wait_event(const std::string& kind, size_t after, std::chrono::milliseconds timeout) {
  auto& m = *impl_;
  std::unique_lock lk(m.mu);
  std::optional<json> found;
  m.cv.wait_for(lk, timeout, [&] {
    for (size_t i = after; i < m.events.size(); ++i) {
      if (m.events[i].value("event", "") == kind) {
        found = m.events[i];
        return true;
      }
    }
    return m.ended;
  });
  return found;
}

}  // namespace tolvo::fakepelkd
