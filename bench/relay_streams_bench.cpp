// One device opens many relay channels and fills each with open `GET /api/stream` calls, as a
// phone gone wrong (or a hostile one) could; meanwhile another phone makes calls on a channel
// of its own. Prints the bridge's threads, descriptors and resident memory, and the other
// phone's call times, before and during the flood.
//   relay_streams_bench [channels] [calls per channel]   (defaults 60 and 32)
#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/latency.hpp"
#include "bench/relay_bridge.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/net/websocket.hpp"
#include "tests/fakephone/fakephone.hpp"
#include "tests/fakerelay/fakerelay.hpp"
#include "tests/harness.hpp"

using namespace tolvo;
using Clock = std::chrono::steady_clock;

namespace {

struct Usage {
  long threads = 0, rss_mb = 0, fds = 0;
};

Usage usage_of(int pid) {
  Usage u;
  std::ifstream st("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(st, line);) {
    if (line.starts_with("Threads:")) u.threads = std::stol(line.substr(8));
    if (line.starts_with("VmRSS:")) u.rss_mb = std::stol(line.substr(6)) / 1024;
  }
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (readdir(d)) ++u.fds;
    closedir(d);
    u.fds -= 2;  // "." and ".."
  }
  return u;
}

// A phone's channel through the relay stand-in: its WebSocket and its end-to-end session.
struct PhoneChannel {
  fakephone::Phone phone;
  std::unique_ptr<net::WebSocket> ws;
  int64_t id = 0;

  explicit PhoneChannel(std::string priv) : phone(std::move(priv)) {}

  bool open(const fakerelay::FakeRelay& relay, const std::string& key_hash, const std::string& mac_pub) {
    auto w = net::dial(relay.phone_url(key_hash), Context::background().with_timeout(std::chrono::seconds(5)));
    if (!w) return false;
    ws = std::move(*w);
    if (!ws->send_binary(phone.hello())) return false;
    auto m = ws->read(Context::background().with_timeout(std::chrono::seconds(10)));
    return m && phone.finish(mac_pub, m->data);
  }
  bool send(const nlohmann::json& req) { return bool(ws->send_binary(phone.seal(req))); }
  // One call, answered whole; false when it failed or took longer than 10 s.
  bool call(const std::string& token, const std::string& path) {
    auto req = fakephone::Phone::request(++id, "GET", path, {{"authorization", "Bearer " + token}, {"x-pelk-mobile", "1"}});
    if (!send(req)) return false;
    std::map<int64_t, fakephone::Answer> answers;
    auto ctx = Context::background().with_timeout(std::chrono::seconds(10));
    while (auto m = ws->read(ctx)) {
      auto j = phone.open(m->data);
      if (!j) return false;
      if (fakephone::Phone::take(*j, answers) && answers.contains(id) && (answers[id].ended || !answers[id].err.empty())) {
        break;
      }
    }
    if (answers[id].status != 200) std::fprintf(stderr, "%s: %d %s\n", path.c_str(), answers[id].status, answers[id].body.c_str());
    return answers[id].status == 200;
  }
};

// The other phone's calls: 50 of them, one after another.
bool other_calls(PhoneChannel& ch, const std::string& token, const char* when) {
  std::vector<double> t;
  for (int i = 0; i < 50; ++i) {
    auto start = Clock::now();
    if (!ch.call(token, "/api/reach")) {
      std::printf("%s: the other phone's call failed\n", when);
      return false;
    }
    t.push_back(bench::micros(Clock::now() - start));
  }
  auto s = bench::stats(t);
  std::printf("%s: other phone GET /api/reach median %.2f ms, p99 %.2f ms, slowest %.2f ms\n", when,
              s.median_us / 1000, s.p99_us / 1000, *std::max_element(t.begin(), t.end()) / 1000);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int channels = argc > 1 ? std::atoi(argv[1]) : 60;
  const int per_channel = argc > 2 ? std::atoi(argv[2]) : 32;
  const std::string flood_token(64, 'a'), other_token(64, 'b');
  const std::string flood_priv(32, '\x22'), other_priv(32, '\x33');
  fakerelay::FakeRelay relay;
  test::TempDir dir("tolvo-relay-streams-bench");
  auto row = [](const char* id, const std::string& token, const std::string& priv) {
    return nlohmann::json{{"id", id},
                          {"name", std::string("Phone ") + id},
                          {"role", "owner"},
                          {"keyHash", crypto::sha256_hex(token)},
                          {"created", "2026-01-01T00:00:00Z"},
                          {"e2e", fakephone::Phone(priv).pub_b64()}};
  };
  nlohmann::json rows = nlohmann::json::array({row("a", flood_token, flood_priv), row("b", other_token, other_priv)});
  auto up = bench::start_relay_bridge(relay, dir, rows);
  if (!up) return 1;
  const std::string& mac_pub = up->mac_pub;
  const int pid = up->bridge->pid();

  PhoneChannel other(other_priv);
  if (!other.open(relay, crypto::sha256_hex(other_token), mac_pub)) return 1;
  auto before = usage_of(pid);
  std::printf("before: %ld threads, %ld descriptors, %ld MB resident\n", before.threads, before.fds, before.rss_mb);
  if (!other_calls(other, other_token, "before")) return 1;

  std::vector<std::unique_ptr<PhoneChannel>> flood;
  int opened = 0;
  for (int c = 0; c < channels; ++c) {
    auto ch = std::make_unique<PhoneChannel>(flood_priv);
    if (!ch->open(relay, crypto::sha256_hex(flood_token), mac_pub)) continue;
    ++opened;
    for (int i = 0; i < per_channel; ++i) {
      ch->send(fakephone::Phone::request(++ch->id, "GET", "/api/stream", {{"authorization", "Bearer " + flood_token}, {"x-pelk-mobile", "1"}}));
    }
    flood.push_back(std::move(ch));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto during = usage_of(pid);
  std::printf("flood: %d channels opened, %d stream calls each\n", opened, per_channel);
  std::printf("during: %ld threads, %ld descriptors, %ld MB resident\n", during.threads, during.fds, during.rss_mb);
  if (!other_calls(other, other_token, "during")) return 1;
  // Threads that served the closed channels' calls end after their idle time.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  auto settled = usage_of(pid);
  std::printf("settled: %ld threads, %ld descriptors, %ld MB resident\n", settled.threads, settled.fds,
              settled.rss_mb);
  if (!other_calls(other, other_token, "settled")) return 1;
  return 0;
}
