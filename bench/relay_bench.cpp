// GET /healthz from the phone stand-in through the relay stand-in and an end-to-end channel of
// a real `tolvo serve`, against the same call over one kept-alive loopback HTTP connection to
// the same bridge. Sequential calls after a warm-up; prints medians and 99th percentiles, and
// exits 2 when the channel adds more than 250 us at the median or 1 ms at the 99th.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/net/loopback.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/net/websocket.hpp"
#include "tests/fakephone/fakephone.hpp"
#include "tests/fakerelay/fakerelay.hpp"
#include "tests/harness.hpp"

#include "bench/latency.hpp"
#include "bench/relay_bridge.hpp"

using namespace tolvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWarm = 200;
constexpr int kCalls = 2000;

using bench::micros;
using bench::stats;
using bench::Stats;

}  // namespace

int main() {
  const std::string token(64, 'a');
  fakephone::Phone phone(std::string(32, '\x22'));
  fakerelay::FakeRelay relay;
  test::TempDir dir("tolvo-relay-bench");
  nlohmann::json rows = nlohmann::json::array({{{"id", "a"}, {"name", "Phone a"}, {"role", "owner"},
                                                {"keyHash", crypto::sha256_hex(token)},
                                                {"created", "2026-01-01T00:00:00Z"}, {"e2e", phone.pub_b64()}}});
  auto up = bench::start_relay_bridge(relay, dir, rows);
  if (!up) return 1;
  auto& bridge = up->bridge;
  const std::string& mac_pub = up->mac_pub;

  auto ws = net::dial(relay.phone_url(crypto::sha256_hex(token)),
                      Context::background().with_timeout(std::chrono::seconds(5)));
  if (!ws) return 1;
  auto read = [&]() -> std::optional<std::string> {
    auto m = (*ws)->read(Context::background());
    if (!m) return std::nullopt;
    return m->data;
  };
  if (!(*ws)->send_binary(phone.hello())) return 1;
  auto reply = read();
  if (!reply || !phone.finish(mac_pub, *reply)) return 1;

  int64_t id = 0;
  auto channel_call = [&] {
    auto req = fakephone::Phone::request(++id, "GET", "/healthz");
    if (!(*ws)->send_binary(phone.seal(req))) return false;
    std::map<int64_t, fakephone::Answer> answers;
    while (auto f = read()) {
      auto j = phone.open(*f);
      if (!j) return false;
      if (fakephone::Phone::take(*j, answers)) break;
    }
    return answers[id].status == 200;
  };
  net::LoopbackClient loopback;
  net::LoopbackRequest health{.method = "GET", .url = bridge->url("/healthz"), .headers = {}, .body = nullptr, .on_wait = nullptr};
  auto plain_call = [&] {
    int status = 0;
    auto s = loopback.send(
        Context::background(), health,
        [&](const net::LoopbackHead& h) {
          status = h.status;
          return true;
        },
        [](std::string_view) { return true; });
    return s && status == 200;
  };

  auto run = [&](auto&& call) {
    for (int i = 0; i < kWarm; ++i) {
      if (!call()) return std::vector<double>{};
    }
    std::vector<double> t;
    t.reserve(kCalls);
    for (int i = 0; i < kCalls; ++i) {
      auto start = Clock::now();
      if (!call()) return std::vector<double>{};
      t.push_back(micros(Clock::now() - start));
    }
    return t;
  };
  auto plain = run(plain_call);
  auto chan = run(channel_call);
  if (plain.empty() || chan.empty()) {
    std::fprintf(stderr, "a call failed\n");
    return 1;
  }
  auto p = stats(plain), c = stats(chan);
  std::printf("loopback HTTP (kept alive): median %.1f us, p99 %.1f us\n", p.median_us, p.p99_us);
  std::printf("relay channel:              median %.1f us, p99 %.1f us\n", c.median_us, c.p99_us);
  const double added = c.median_us - p.median_us, added_p99 = c.p99_us - p.p99_us;
  std::printf("added by the channel:       median %.1f us (goal 250 us), p99 %.1f us (goal 1000 us)\n", added,
              added_p99);
  return added <= 250 && added_p99 <= 1000 ? 0 : 2;
}
