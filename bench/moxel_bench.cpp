// The native Claude reader on a generated 60 MiB transcript, against reading the file and
// splitting its lines, and against parsing every line with nlohmann without building rows.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/moxel/moxel.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;

constexpr size_t kFixtureBytes = 60u << 20;

std::string fixture_path() { return (fs::temp_directory_path() / "tolvo-moxel-bench.jsonl").string(); }

// A session's worth of lines of the kinds a real transcript holds, repeated to 60 MiB: typed
// prompts, answers with usage, tool calls, and large tool results (the bulk of real files).
void make_fixture(const std::string& path) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  size_t written = 0;
  std::string output;
  for (int i = 0; i < 120; ++i) output += "line " + std::to_string(i) + ": \"quoted\" text\\twith escapes\\n";
  for (int n = 0; written < kFixtureBytes; ++n) {
    std::string id = std::to_string(n);
    std::string ts = "2026-01-01T00:00:00." + std::to_string(n % 1000) + "Z";
    std::string lines =
        R"({"parentUuid":"p)" + id + R"(","isSidechain":false,"userType":"external","cwd":"/home/u/project","sessionId":"s","version":"2.0.0","type":"user","message":{"role":"user","content":"Please look at the failing test number )" + id + R"( and fix it, keeping the public API unchanged."},"uuid":"u)" + id + R"(","timestamp":")" + ts + "\"}\n" +
        R"({"parentUuid":"u)" + id + R"(","isSidechain":false,"type":"assistant","message":{"id":"msg_)" + id + R"(","type":"message","role":"assistant","model":"claude-opus-4","content":[{"type":"thinking","thinking":"The test fails because the parser drops the last line; check the buffer handling first.","signature":"c2lnbmF0dXJl"},{"type":"text","text":"I'll read the parser and the test first, then run the suite."},{"type":"tool_use","id":"toolu_)" + id + R"(","name":"Bash","input":{"command":"cd /home/u/project && ctest -R parser --output-on-failure","description":"Run the parser tests"}}],"stop_reason":"tool_use","usage":{"input_tokens":12,"cache_creation_input_tokens":340,"cache_read_input_tokens":45210,"output_tokens":180}},"uuid":"a)" + id + R"(","timestamp":")" + ts + "\"}\n" +
        R"({"parentUuid":"a)" + id + R"(","isSidechain":false,"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + id + R"(","type":"tool_result","content":")" + output + R"(","is_error":false}]},"uuid":"r)" + id + R"(","timestamp":")" + ts + R"(","toolUseResult":{"stdout":")" + output + R"(","stderr":"","interrupted":false}})" "\n" +
        R"({"parentUuid":"r)" + id + R"(","isSidechain":false,"type":"assistant","message":{"model":"claude-opus-4","content":[{"type":"tool_use","id":"toolu_e)" + id + R"(","name":"Edit","input":{"file_path":"/home/u/project/src/parser.cpp","old_string":"if (n > 0) {","new_string":"if (n >= 0) {"}}],"usage":{"input_tokens":3,"cache_creation_input_tokens":120,"cache_read_input_tokens":45550}},"uuid":"e)" + id + R"(","timestamp":")" + ts + "\"}\n" +
        R"({"type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_e)" + id + R"(","type":"tool_result","content":"The file has been updated."}]},"uuid":"re)" + id + R"(","timestamp":")" + ts + "\"}\n";
    f << lines;
    written += lines.size();
  }
}

const std::string& fixture() {
  static const std::string path = [] {
    auto p = fixture_path();
    std::error_code ec;
    auto size = fs::file_size(p, ec);
    if (ec || size < kFixtureBytes) make_fixture(p);
    return p;
  }();
  return path;
}

// Best throughput of each benchmark in bytes per second, for the ratios printed at the end.
std::map<std::string, double> best;

void note(benchmark::State& state, const std::string& name, double seconds, size_t bytes) {
  double rate = static_cast<double>(bytes) / seconds;
  if (rate > best[name]) best[name] = rate;
  state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(bytes));
}

long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

template <class F>
void each_line(const std::string& path, F&& f) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::unique_ptr<char[]> buf(new char[1 << 20]);
  std::string carry;
  for (;;) {
    ssize_t n = ::read(fd, buf.get(), 1 << 20);
    if (n <= 0) break;
    std::string_view data(buf.get(), static_cast<size_t>(n));
    while (!data.empty()) {
      auto nl = data.find('\n');
      if (nl == std::string_view::npos) {
        carry.append(data);
        break;
      }
      if (carry.empty()) {
        f(data.substr(0, nl));
      } else {
        carry.append(data.substr(0, nl));
        f(std::string_view(carry));
        carry.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }
  if (!carry.empty()) f(std::string_view(carry));
  ::close(fd);
}

// Times each pass of one over the fixture under name; one returns what it read, kept from the optimizer.
template <class F>
void passes(benchmark::State& state, const std::string& name, F&& one) {
  const auto& path = fixture();
  size_t bytes = fs::file_size(path);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto got = one(path);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    benchmark::DoNotOptimize(got);
    note(state, name, took.count(), bytes);
  }
}

void BM_NativeReader(benchmark::State& state) {
  long before = peak_rss_kib();
  size_t rows = 0;
  passes(state, "native", [&](const std::string& path) {
    auto s = moxel::read_claude_jsonl(Context::background(), path);
    if (!s) state.SkipWithError(s.error().what());
    rows = s ? s->rows.size() : 0;
    return rows;
  });
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - before) / 1024.0;
}

void BM_SplitLines(benchmark::State& state) {
  passes(state, "split", [](const std::string& path) {
    size_t lines = 0;
    each_line(path, [&](std::string_view l) { lines += !l.empty(); });
    return lines;
  });
}

void BM_ParseLines(benchmark::State& state) {
  passes(state, "parse", [](const std::string& path) {
    size_t objects = 0;
    each_line(path, [&](std::string_view l) { objects += nlohmann::json::parse(l, nullptr, false).is_object(); });
    return objects;
  });
}

BENCHMARK(BM_NativeReader)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_SplitLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto mb = [](double r) { return r / 1e6; };
  if (best.count("native")) {
    std::printf("native reader: %.0f MB/s (target 100 MB/s)\n", mb(best["native"]));
    if (best.count("parse"))
      std::printf("native reader / nlohmann parse of each line: %.2f\n", best["native"] / best["parse"]);
    if (best.count("split"))
      std::printf("native reader / read and split lines: %.3f\n", best["native"] / best["split"]);
  }
  std::remove(fixture_path().c_str());
  return 0;
}
