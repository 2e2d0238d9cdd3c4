// Seal and Open of full 64 KiB data frames on one channel. bench/e2e.sh runs it beside
// `openssl speed -evp aes-256-gcm -bytes 65536` on the same core and prints the ratios.
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/e2e/e2e.hpp"

namespace {

using tolvo::e2e::Bytes32;
using tolvo::e2e::kMaxPlain;
using tolvo::e2e::Session;

Bytes32 filled(uint8_t b) {
  Bytes32 k;
  k.fill(b);
  return k;
}

void BM_Seal64K(benchmark::State& state) {
  Session mac(filled(1), filled(2));
  std::string plain(kMaxPlain, 'p');
  for (auto _ : state) {
    auto frame = mac.seal(plain);
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_Seal64K);

void BM_Open64K(benchmark::State& state) {
  // The peer's session: its sending key is the Mac's receiving key, both counters from 0.
  Session mac(filled(1), filled(2));
  Session peer(filled(2), filled(1));
  std::string plain(kMaxPlain, 'p');
  std::vector<std::string> frames(64);
  size_t next = frames.size();
  for (auto _ : state) {
    if (next == frames.size()) {
      state.PauseTiming();
      for (auto& f : frames) f = peer.seal(plain).value();
      next = 0;
      state.ResumeTiming();
    }
    auto opened = mac.open(frames[next++]);
    if (!opened) state.SkipWithError("a frame did not open");
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(plain.size()));
}
BENCHMARK(BM_Open64K);

}  // namespace

BENCHMARK_MAIN();
