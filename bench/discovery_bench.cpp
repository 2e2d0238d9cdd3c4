// One LAN discovery plan with 64 announced phones, the work the announcer repeats about every
// 2 s, against its reference in the same run: the 64 X25519 agreements alone, the one cost the
// plan cannot avoid. Run on one core: taskset -c 2 build/bench/discovery_bench
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/discovery/discovery.hpp"
#include "lib/crypto/crypto.hpp"

namespace {

using namespace tolvo;

e2e::PrivateKey key_of(int n) {
  e2e::PrivateKey k;
  k.bytes.fill(static_cast<uint8_t>(n));
  k.bytes[1] = static_cast<uint8_t>(n >> 8);
  return k;
}

std::vector<discovery::Grant> grants(int n) {
  std::vector<discovery::Grant> out;
  for (int i = 0; i < n; ++i) {
    auto pub = key_of(100 + i).public_key().bytes;
    out.push_back({.e2e = crypto::base64_encode(crypto::as_text(pub)), .role = i % 4 ? "member" : "owner"});
  }
  return out;
}

void BM_Plan64(benchmark::State& state) {
  auto g = grants(64);
  auto mac = key_of(7);
  std::string id(64, 'c');
  auto addr = boost::asio::ip::make_address("192.168.1.20");
  for (auto _ : state) {
    auto a = discovery::plan(mac, id, g, 8787, addr, std::chrono::system_clock::now(), e2e::secure_random());
    if (!a) state.SkipWithError("the plan failed");
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Plan64)->Unit(benchmark::kMillisecond);

void BM_Agree64(benchmark::State& state) {
  auto mac = key_of(7);
  std::vector<e2e::Bytes32> pubs;
  for (int i = 0; i < 64; ++i) pubs.push_back(key_of(100 + i).public_key().bytes);
  for (auto _ : state) {
    for (const auto& p : pubs) benchmark::DoNotOptimize(crypto::x25519(mac.bytes, p));
  }
}
BENCHMARK(BM_Agree64)->Unit(benchmark::kMillisecond);

void BM_SystemLanAddr(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(discovery::system_lan_addr());
}
BENCHMARK(BM_SystemLanAddr)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
