// The agent's tool server once connected: `ping` through `tolvo sandbox-mcp --desktop` against
// the same upstream driven directly on its pipes, and a 4 MiB line both ways.
//
//   build/bench/sandbox_proxy_bench [--docker CONTAINER] [--rounds N]
//
// The upstream is `docker exec -i CONTAINER tolvo-desktop-mcp` with --docker (a running box of
// the stand-in image), else the tests' stand-in upstream. A stand-in bridge on a loopback port
// answers the tool route with the upstream's command line.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/latency.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

using namespace tolvo;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Newline-delimited JSON on a child's pipes.
class Pipe {
 public:
  explicit Pipe(proc::Child c) : child_(std::move(c)) {}
  bool send(const std::string& line) {
    std::string b = line + "\n";
    std::string_view v = b;
    while (!v.empty()) {
      ssize_t n = proc::write_no_sigpipe(child_.stdin_fd(), v.data(), v.size());
      if (n <= 0) return false;
      v.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The next line whose id is id.
  bool until(const std::string& id) {
    for (;;) {
      for (size_t nl; (nl = buf_.find('\n')) != std::string::npos;) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto j = json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"].dump() == id) return true;
      }
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) return false;
      char tmp[1 << 16];
      ssize_t n = ::read(child_.stdout_fd(), tmp, sizeof tmp);
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  double round_trip_us(const std::string& line, const std::string& id) {
    auto t0 = Clock::now();
    if (!send(line) || !until(id)) return -1;
    return bench::micros(Clock::now() - t0);
  }

 private:
  proc::Child child_;
  std::string buf_;
};

Pipe start(std::vector<std::string> argv, std::vector<std::string> env = {}) {
  proc::Spec s;
  s.argv = std::move(argv);
  s.env = std::move(env);
  s.in = proc::Stdio::Pipe;
  s.out = proc::Stdio::Pipe;
  s.err = proc::Stdio::Null;
  auto c = proc::Child::start(s);
  if (!c) {
    std::fprintf(stderr, "start: %s\n", c.error().message().c_str());
    std::exit(1);
  }
  return Pipe(std::move(*c));
}

struct Figures {
  bench::Stats ping;
  double big_ms;
};

Figures measure(Pipe& p, int rounds) {
  std::vector<double> pings;
  for (int i = 0; i < rounds; ++i) {
    std::string id = std::to_string(1000 + i);
    pings.push_back(p.round_trip_us(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})", id));
  }
  const std::string pad(4 * 1024 * 1024, 'x');
  std::vector<double> big;
  for (int i = 0; i < 5; ++i) {
    std::string id = std::to_string(9000 + i);
    big.push_back(p.round_trip_us(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping","params":{"pad":")" + pad + "\"}}", id) /
                  1000);
  }
  return {bench::stats(pings), bench::median(big)};
}

const std::string kInit =
    R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"bench","version":"1"}}})";

}  // namespace

int main(int argc, char** argv) {
  std::string container;
  int rounds = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--docker") container = argv[++i];
    else if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[++i]);
  }
  std::vector<std::string> upstream =
      container.empty()
          ? std::vector<std::string>{"python3", (testing::source_dir() / "internal/sandbox/testdata/fake_upstream.py").string(),
                                     "good", "/dev/null"}
          : std::vector<std::string>{"docker", "exec", "-i", container, "tolvo-desktop-mcp"};

  // The reference: the upstream's own pipe.
  Pipe direct = start(upstream);
  direct.send(kInit);
  direct.until("\"i\"");
  direct.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  Figures ref = measure(direct, rounds);

  // Through the tool server, connected by its first call.
  net::testing::TestServer bridge([&](net::ResponseWriter& w, net::Request& r) {
    if (r.path == "/companion/sandbox/tool") {
      w.header().set("Content-Type", "application/json");
      w.write(json{{"session", "bench-session"}, {"argv", upstream}}.dump());
      return;
    }
    w.write_header(204);
  });
  testing::TempDir dir{"tolvo-proxy-bench"};
  Pipe proxy = start({testing::tolvo_binary().string(), "sandbox-mcp", "--desktop"},
                     {"TOLVO_ADDR=127.0.0.1:" + std::to_string(bridge.port), "TOLVO_DIR=" + dir.path().string(),
                      "VRISK_SESSION_ID=bench-session", "PATH=" + testing::search_path()});
  proxy.send(kInit);
  proxy.until("\"i\"");
  proxy.send(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"desktop_windows","arguments":{}}})");
  if (!proxy.until("\"c\"")) {
    std::fprintf(stderr, "the tool server did not connect\n");
    return 1;
  }
  Figures via = measure(proxy, rounds);

  std::printf("upstream: %s\n", container.empty() ? "stand-in (python)" : ("docker exec -i " + container).c_str());
  std::printf("ping direct      median %8.1f us  p99 %8.1f us\n", ref.ping.median_us, ref.ping.p99_us);
  std::printf("ping via proxy   median %8.1f us  p99 %8.1f us\n", via.ping.median_us, via.ping.p99_us);
  std::printf("added            median %8.1f us  p99 %8.1f us   (goal 500, 2000)\n", via.ping.median_us - ref.ping.median_us,
              via.ping.p99_us - ref.ping.p99_us);
  std::printf("4 MiB line       direct %.1f ms, via proxy %.1f ms: %.2fx   (goal 1.5x)\n", ref.big_ms, via.big_ms,
              via.big_ms / ref.big_ms);
  return 0;
}
