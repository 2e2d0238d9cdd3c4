// The cost of redacting a crash reason is bounded by what the walk from its end reaches: a
// 1 MiB reason against a 4 KiB one of the same lines, and a 1 MiB single line.
#include <benchmark/benchmark.h>

#include <string>

#include "internal/diag/redact.hpp"

namespace {

std::string reason(size_t bytes, bool one_line) {
  std::string line = "open /home/me/project/file.txt failed: token=abc123 at 10.0.0.1:8080";
  std::string out;
  while (out.size() < bytes) out += line + (one_line ? " " : "\n");
  out.resize(bytes);
  return out;
}

void run(benchmark::State& state, size_t bytes, bool one_line) {
  std::string text = reason(bytes, one_line);
  for (auto _ : state) benchmark::DoNotOptimize(tolvo::diag::redact(text, 512));
}

}  // namespace

BENCHMARK_CAPTURE(run, lines_4k, 4096, false);
BENCHMARK_CAPTURE(run, lines_1m, 1 << 20, false);
BENCHMARK_CAPTURE(run, one_line_1m, 1 << 20, true);
BENCHMARK_MAIN();
