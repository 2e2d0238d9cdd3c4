// A "ping" through the daemon client (daemon::Client::call over its kept connection, with the
// message checks, the lock, the reply table and the log line) against the bare round trip of
// the same WebSocket library on its own connection to the same daemon stand-in: one text
// message out, messages read until the "pong". Then POST /api/desk {"type":"ping"} through the
// desk's whole handler (body, member rules, preparation, the secret guard, the matcher, the
// call, scrubbing, the answer) over the same client. Over the daemon's unix socket, calls
// interleaved after a warm-up; prints medians, 99th percentiles, ratios and what the desk adds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/daemon/link.hpp"
#include "internal/httpapi/desk/desk.hpp"
#include "lib/net/recorder.hpp"
#include "lib/net/websocket.hpp"
#include "lib/testing/testing.hpp"
#include "tests/fakepelkd/fakepelkd.hpp"

#include "bench/latency.hpp"

using namespace tolvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarm = 300;
constexpr int kCalls = 3000;

using bench::micros;
using bench::stats;
using bench::Stats;

}  // namespace

int main() {
  testing::TempDir home("tolvo-daemon-bench");
  fakepelkd::FakePelkd fake({.home = home.path(), .tcp = false});
  auto host = std::make_shared<daemon::Host>();
  host->home = home.path();
  host->alive = [] { return true; };
  // The log line is part of every call; it goes where the bridge's would, not to the screen.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto shared = std::make_shared<daemon::Client>(host, daemon::ClientOptions{.logger = std::make_shared<log::Logger>(null)});
  daemon::Client& client = *shared;
  httpapi::Desk::Deps dd;
  dd.daemon = shared;
  httpapi::Desk desk(dd);

  auto bare = net::dial("ws://localhost/", Context::background().with_timeout(std::chrono::seconds(5)),
                        {.unix_socket = fake.socket_path().string(), .read_limit = daemon::Client::kReadLimit});
  if (!bare) {
    std::fprintf(stderr, "dial: %s\n", bare.error().message().c_str());
    return 1;
  }
  auto& ws = **bare;
  const std::string ping = nlohmann::json{{"type", "ping"}}.dump();
  auto bare_round = [&]() -> bool {
    if (!ws.send_text(ping)) return false;
    for (;;) {
      auto m = ws.read(Context::background());
      if (!m) return false;
      auto j = nlohmann::json::parse(m->data, nullptr, false);
      if (j.is_object() && j.value("type", "") == "pong") return true;
    }
  };
  auto client_round = [&]() -> bool {
    return client.call(Context::background(), nlohmann::json{{"type", "ping"}}, {}).has_value();
  };

  auto desk_round = [&]() -> bool {
    net::Recorder w;
    net::Request r = net::make_request("POST", "/api/desk", R"({"type":"ping"})");
    desk.desk_call(w, r);
    return w.code() == 200;
  };

  for (int i = 0; i < kWarm; ++i) {
    if (!bare_round() || !client_round() || !desk_round()) {
      std::fprintf(stderr, "warm-up failed\n");
      return 1;
    }
  }
  std::vector<double> b, c, d;
  b.reserve(kCalls);
  c.reserve(kCalls);
  d.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    auto t0 = Clock::now();
    if (!bare_round()) return 1;
    auto t1 = Clock::now();
    if (!client_round()) return 1;
    auto t2 = Clock::now();
    if (!desk_round()) return 1;
    auto t3 = Clock::now();
    b.push_back(micros(t1 - t0));
    c.push_back(micros(t2 - t1));
    d.push_back(micros(t3 - t2));
  }
  Stats sb = stats(b), sc = stats(c), sd = stats(d);
  std::printf("bare WebSocket ping:  median %.1f us, p99 %.1f us\n", sb.median_us, sb.p99_us);
  std::printf("Client::call ping:    median %.1f us, p99 %.1f us\n", sc.median_us, sc.p99_us);
  std::printf("ratio client / bare:  median %.2fx, p99 %.2fx (limit 1.5x)\n", sc.median_us / sb.median_us,
              sc.p99_us / sb.p99_us);
  std::printf("POST /api/desk ping:  median %.1f us, p99 %.1f us\n", sd.median_us, sd.p99_us);
  std::printf("desk adds:            median %.1f us (limit 1000), p99 %.1f us (limit 3000)\n",
              sd.median_us - sc.median_us, sd.p99_us - sc.p99_us);
  ::close(null);
  return 0;
}
