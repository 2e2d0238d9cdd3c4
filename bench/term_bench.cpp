// Terminals through a real `tolvo serve` against a plain tmux client on the same session, in
// the same run:
//   echo: one key POSTed to /api/term/{id}/in until it shows on GET /api/term/{id}/out, against
//         the same key written straight to a tmux client's pty until it shows there (1000 keys
//         each, interleaved, both clients attached throughout; the pane runs cat in raw mode);
//         each key is POSTed once on one kept-alive connection, as a phone sends its keys, and
//         once on a fresh connection;
//   output: 50 MB printed in a pane until four viewers of the bridge have seen its end, against
//         one plain tmux client; the bridge's CPU time, and the plain client's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/latency.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/pty.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"
#include "tests/harness.hpp"

using namespace tolvo;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr int kKeys = 1000;
constexpr const char* kEnd = "END-2-MARK";  // the command line holds END-$((1+1))-MARK

// CPU seconds of a process so far.
double cpu_of(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) rest >> skip;  // state .. cmajflt
  double ut = 0, st = 0;
  rest >> ut >> st;
  return (ut + st) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A plain tmux client on its own pty, read on a thread of its own.
class Plain {
 public:
  Plain(const std::string& sockets, const std::string& target) {
    proc::PtySpec spec;
    spec.argv = {"/usr/bin/tmux", "attach-session", "-t", "=" + target, "-f", "ignore-size"};
    spec.env = {"TMUX_TMPDIR=" + sockets, "TERM=xterm-256color", "PATH=/usr/bin:/bin"};
    spec.rows = 30;
    spec.cols = 100;
    auto c = proc::PtyChild::start(spec);
    if (!c) {
      std::fprintf(stderr, "tmux client: %s\n", c.error().message().c_str());
      std::exit(1);
    }
    child_.emplace(std::move(*c));
    reader_ = std::thread([this] { read(); });
  }
  ~Plain() {
    stop_ = true;
    reader_.join();
  }
  int pid() const { return child_->pid(); }
  void write(std::string_view s) { std::ignore = ::write(child_->master_fd(), s.data(), s.size()); }
  // Waits until text came after the last take; drops what came before it.
  bool take_until(std::string_view text, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    bool ok = cv_.wait_for(lk, timeout, [&] { return got_.find(text) != std::string::npos; });
    got_.clear();
    return ok;
  }

 private:
  void read() {
    char buf[32768];
    while (!stop_) {
      pollfd p{child_->master_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(child_->master_fd(), buf, sizeof buf);
      if (n <= 0) return;
      {
        std::lock_guard lk(mu_);
        got_.append(buf, static_cast<size_t>(n));
        if (got_.size() > (1u << 20)) got_.erase(0, got_.size() - 4096);
      }
      cv_.notify_all();
    }
  }
  std::optional<proc::PtyChild> child_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
  std::atomic<bool> stop_ = false;
  std::thread reader_;
};

void print(const char* what, const bench::Stats& s) {
  std::printf("%-28s median %8.0f us   p99 %8.0f us\n", what, s.median_us, s.p99_us);
}

}  // namespace

int main() {
  const std::string token(64, 'a');
  test::TempDir data("term-bench-data"), home("term-bench-home"), sockets("term-bench-tmux"), bin("term-bench-bin");
  std::error_code ec;
  std::filesystem::create_symlink("/usr/bin/tmux", bin.path() / "tmux", ec);
  testing::write_file(data.path() / "devices.json",
                      json::array({{{"id", "own1"}, {"name", "Phone"}, {"role", "owner"},
                                    {"keyHash", crypto::sha256_hex(token)}, {"created", "2026-01-01T00:00:00Z"}}})
                          .dump());
  fakepelkd::FakePelkd fake(fakepelkd::Options{.home = home.path()});
  for (auto [id, pane] : {std::pair{"sess-0001", "echo"}, std::pair{"sess-0002", "flood"}}) {
    json s = {{"id", id}, {"projectId", "p"}, {"status", "running"}, {"tmuxSession", pane}};
    fake.script("session:get", {{{"send", {{"type", "session:get"}, {"session", s}}}}}, -1, {{"sessionId", id}});
  }
  const auto tmux = [&](std::vector<std::string> args) { return test::tmux_at(sockets.path(), args); };
  // The bench's tmux server goes with it, on every way out.
  struct EndServer {
    const std::function<Result<std::string>(std::vector<std::string>)> tmux;
    ~EndServer() { std::ignore = tmux({"kill-server"}); }
  } end_server{tmux};
  if (!tmux({"new-session", "-d", "-s", "echo", "-x", "100", "-y", "30", "stty raw -echo; cat"}) ||
      !tmux({"new-session", "-d", "-s", "flood", "-x", "100", "-y", "30", "/bin/sh"})) {
    std::fprintf(stderr, "tmux failed\n");
    return 1;
  }
  auto started = test::Bridge::start({.env = {"HOME=" + home.path().string(), "TMUX_TMPDIR=" + sockets.path().string(),
                                              "PATH=" + bin.path().string() + ":/usr/bin:/bin", "SHELL=/bin/sh"},
                                      .dir = data.path()});
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message().c_str());
    return 1;
  }
  auto& b = **started;
  auto h = test::bearer_headers(token);
  h.set("Content-Type", "application/json");
  auto post = [&](const std::string& path, const json& body) {
    auto r = b.call("POST", path, body.dump(), h);
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  };
  auto open = [&](const char* session) {
    auto o = post("/api/term", {{"session", session}});
    std::string id = o.value("id", "");
    if (id.empty() || !post("/api/term/" + id + "/claim", {{"on", true}}).is_object()) {
      std::fprintf(stderr, "open %s failed\n", session);
      std::exit(1);
    }
    return id;
  };

  // ---- echo ----
  const std::string tid = open("sess-0001");
  test::StreamClient out(b.port(), "/api/term/" + tid + "/out", test::bearer_headers(token));
  if (out.status() != 200) return 1;
  Plain plain(sockets.path().string(), "echo");
  std::this_thread::sleep_for(500ms);
  out.drain(200ms);
  // A phone's HTTP client keeps its connection and sends a small call's head and body in one
  // write, with its length.
  int kept = -1;
  auto post_kept = [&](const std::string& path, const json& body) {
    if (kept < 0) {
      kept = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(b.port()));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int one = 1;
      ::setsockopt(kept, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (::connect(kept, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    }
    const std::string text = body.dump();
    std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                      "\r\nX-Pelk-Mobile: 1\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                      "\r\n\r\n" + text;
    if (::send(kept, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return false;
    std::string got;
    char buf[4096];
    for (;;) {
      size_t head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t at = got.find("Content-Length: ");
        if (at == std::string::npos || at > head) return false;
        size_t len = std::stoul(got.substr(at + 16));
        if (got.size() >= head + 4 + len) return got.starts_with("HTTP/1.1 200");
      }
      ssize_t n = ::recv(kept, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
  };
  std::vector<double> via_bridge, via_kept, direct, answered, answered_kept;
  const std::string keys = "vwxyz";  // letters no escape sequence of a redraw ends with
  for (int i = 0; i < kKeys; ++i) {
    std::string k(1, keys[static_cast<size_t>(i) % keys.size()]);
    plain.take_until("", 0ms);
    auto t0 = Clock::now();
    if (!post_kept("/api/term/" + tid + "/in", {{"b", crypto::base64_encode(k)}})) {
      std::fprintf(stderr, "a key's POST on the kept-alive connection failed\n");
      return 1;
    }
    answered_kept.push_back(bench::micros(Clock::now() - t0));
    out.until(k, 5s);
    out.drain(0ms);
    via_kept.push_back(bench::micros(Clock::now() - t0));
    plain.take_until(k, 1s);  // the plain client saw it too
    out.drain(0ms);
    t0 = Clock::now();
    post("/api/term/" + tid + "/in", {{"b", crypto::base64_encode(k)}});
    answered.push_back(bench::micros(Clock::now() - t0));
    out.until(k, 5s);
    out.drain(0ms);
    via_bridge.push_back(bench::micros(Clock::now() - t0));
    plain.take_until(k, 1s);
    out.drain(0ms);
    t0 = Clock::now();
    plain.write(k);
    plain.take_until(k, 5s);
    direct.push_back(bench::micros(Clock::now() - t0));
    out.until(k, 1s);
    out.drain(0ms);
  }
  ::close(kept);
  auto sk = bench::stats(via_kept), sb = bench::stats(via_bridge), sd = bench::stats(direct);
  print("echo via the bridge, kept-alive", sk);
  print("  of it, the POST answered", bench::stats(answered_kept));
  print("echo via the bridge, fresh conn", sb);
  print("  of it, the POST answered", bench::stats(answered));
  print("echo on a tmux client", sd);
  {
    // The floor: one call of the same kind on a fresh connection, without the terminal.
    std::vector<double> floor;
    for (int i = 0; i < 300; ++i) {
      auto t0 = Clock::now();
      post("/api/term/" + tid + "/claim", {{"on", true}});
      floor.push_back(bench::micros(Clock::now() - t0));
    }
    print("  a claim call, for the floor", bench::stats(floor));
  }
  std::printf("echo ratio (median)         %.2f kept-alive, %.2f on fresh connections\n", sk.median_us / sd.median_us,
              sb.median_us / sd.median_us);

  // ---- output ----
  const std::string fid = open("sess-0002");
  std::vector<std::unique_ptr<test::StreamClient>> viewers;
  for (int i = 0; i < 4; ++i) {
    viewers.push_back(std::make_unique<test::StreamClient>(b.port(), "/api/term/" + fid + "/out", test::bearer_headers(token)));
    if (viewers.back()->status() != 200) return 1;
  }
  const std::string flood = "yes aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa | head -c 50000000; "
                            "echo END-$((1+1))-MARK\r";
  auto run = [&](auto&& type, auto&& wait_all) {
    auto t0 = Clock::now();
    type();
    wait_all();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };
  // What the bridge spends meanwhile without output, as a baseline.
  double idle0 = cpu_of(b.pid());
  std::this_thread::sleep_for(3s);
  double idle_per_s = (cpu_of(b.pid()) - idle0) / 3.0;
  double cpu0 = cpu_of(b.pid());
  double bridge_s = run([&] { post("/api/term/" + fid + "/in", {{"b", crypto::base64_encode(flood)}}); },
                        [&] {
                          std::vector<std::thread> ws;
                          for (auto& v : viewers) ws.emplace_back([&v] { v->until(kEnd, 300s); });
                          for (auto& w : ws) w.join();
                        });
  double bridge_cpu = cpu_of(b.pid()) - cpu0;
  for (auto& v : viewers) v->drain(200ms);
  viewers.clear();
  Plain reader(sockets.path().string(), "flood");
  std::this_thread::sleep_for(300ms);
  reader.take_until("", 0ms);
  double client0 = cpu_of(reader.pid());
  double plain_s = run([&] { std::ignore = tmux({"send-keys", "-t", "=flood:", "-l", flood.substr(0, flood.size() - 1)});
                             std::ignore = tmux({"send-keys", "-t", "=flood:", "Enter"}); },
                       [&] { reader.take_until(kEnd, 300s); });
  double plain_cpu = cpu_of(reader.pid()) - client0;
  std::printf("50 MB, four bridge viewers  %6.1f MB/s  bridge CPU %.2f s (%.2f s of it idle baseline)\n",
              50.0 / bridge_s, bridge_cpu, idle_per_s * bridge_s);
  std::printf("50 MB, one tmux client      %6.1f MB/s  client CPU %.2f s\n", 50.0 / plain_s, plain_cpu);
  return 0;
}
