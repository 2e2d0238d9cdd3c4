// Replay at start: Runtime::open over 200 thread logs of about 5 MB each, against cat of the same
// files, with the memory the replay needs beyond what the loaded threads keep.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/acp/runtime.hpp"
#include "internal/acp/threadlog.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace tolvo;
using namespace tolvo::acp;

constexpr int kThreads = 200;
constexpr size_t kLogBytes = 5u << 20;

struct Fixture {
  fs::path data;
  std::vector<std::string> paths;
  size_t bytes = 0;
  size_t largest = 0;
};

std::string filler(std::mt19937& rng, size_t n) {
  static const char kWords[][12] = {"the ", "session ", "returns ", "a ", "value ", "when ", "config ", "is ",
                                    "loaded ", "from ", "disk ", "and ", "retries ", "on ", "failure. "};
  std::string s;
  s.reserve(n + 12);
  while (s.size() < n) s += kWords[rng() % std::size(kWords)];
  s.resize(n);
  return s;
}

// Source text as a tool prints it: numbered lines with quotes, tabs and braces to escape.
std::string tool_output(std::mt19937& rng, size_t n) {
  std::string s;
  s.reserve(n + 80);
  for (int line = 1; s.size() < n; ++line)
    s += std::to_string(line) + "\t  if (cfg[\"retry\"] > " + std::to_string(rng() % 100) + ") { return \"" +
         filler(rng, 24) + "\"; }\n";
  s.resize(n);
  return s;
}

// One turn as the runtime writes it: the prompt, streamed thinking and answer, tool calls that
// start, complete with diffs or large output, usage and the closing state.
void write_turn(std::string& out, std::mt19937& rng, int64_t& seq, int turn, Time at) {
  auto put = [&](const Record& r) {
    out += encode(r);
    out += '\n';
  };
  auto add = [&](Entry e) {
    e.at = at;
    Record r = make_record("add");
    r.entry = std::move(e);
    put(r);
    return seq++;
  };
  // Chunks streamed onto an entry after its first.
  auto more = [&](int64_t at_seq, int chunks, size_t len) {
    for (int i = 0; i < chunks; ++i) {
      Record m = make_record("more");
      m.seq = at_seq;
      m.text = filler(rng, len);
      put(m);
    }
  };
  add(make_entry("user", "Please fix the retry handling in the config loader, turn " + std::to_string(turn), "phone"));
  Record st = make_record("state");
  st.state = Saved{};
  put(st);
  more(add(make_entry("thought", filler(rng, 200))), 3, 120);
  int tools = 2 + int(rng() % 3);
  for (int t = 0; t < tools; ++t) {
    ToolInfo ti = make_tool("toolu_" + std::to_string(turn) + "_" + std::to_string(t), "pending");
    bool edit = t % 2 == 1;
    ti.name = edit ? "Edit" : "Bash";
    ti.kind = edit ? "edit" : "execute";
    ti.title = edit ? "Edit internal/config/loader.go" : "Run go test ./...";
    ti.input = edit ? "internal/config/loader.go" : "go test ./internal/config/...";
    if (edit) ti.paths = {"/home/dev/project/internal/config/loader.go"};
    int64_t at_seq = add(make_entry("tool", ti.title, "", std::make_shared<const ToolInfo>(ti)));
    ti.status = "completed";
    if (edit) {
      ti.diffs = {{"/home/dev/project/internal/config/loader.go", false},
                  {"/home/dev/project/internal/config/loader_test.go", rng() % 4 == 0}};
      ti.output = tool_output(rng, 1500);
    } else {
      ti.output = tool_output(rng, kOutputBytes);
    }
    Record set = make_record("set");
    Entry e = make_entry("tool", ti.title, "", std::make_shared<const ToolInfo>(ti));
    e.seq = at_seq;
    e.at = at;
    set.entry = std::move(e);
    put(set);
  }
  more(add(make_entry("assistant", filler(rng, 300))), 4, 200);
  Record u = make_record("usage");
  Usage us;
  us.turns = turn + 1;
  us.last = Tokens{12000, 800, 9000, 400, 120, 22320, 0.031, true};
  us.total = Tokens{12000 * (turn + 1), 800 * (turn + 1), 0, 0, 0, 12800 * (turn + 1), 0.031 * (turn + 1), true};
  us.context_used = 40000;
  us.context_size = 200000;
  u.usage = us;
  put(u);
  st.state = Saved{true, false, "end_turn", "Fix retry handling", std::nullopt};
  put(st);
}

std::string thread_id(std::mt19937& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 32; ++i) id += kHex[rng() % 16];
  return id;
}

Fixture& fixture() {
  static Fixture f = [] {
    Fixture f;
    std::mt19937 rng(7);
    f.data = fs::temp_directory_path() / ("acp-replay-bench-" + thread_id(rng).substr(0, 12));
    fs::create_directories(f.data / "acp");
    fs::create_directories(f.data / "work");
    std::string cwd = fs::canonical(f.data / "work").string();
    for (int t = 0; t < kThreads; ++t) {
      std::string out;
      out.reserve(kLogBytes + (64u << 10));
      Record meta = make_record("meta");
      Meta m;
      m.agent = "claude";
      m.cwd = cwd;
      m.started = std::chrono::system_clock::now() - std::chrono::hours(24);
      m.agent_session = "sess-" + std::to_string(t);
      m.model = "opus";
      m.command = {"npx", "-y", "@agent/acp-adapter"};
      m.started_by = {"owner", "Phone"};
      meta.meta = m;
      out += encode(meta) + '\n';
      int64_t seq = 0;
      for (int turn = 0; out.size() < kLogBytes; ++turn) write_turn(out, rng, seq, turn, m.started);
      fs::path p = f.data / "acp" / (thread_id(rng) + ".jsonl");
      std::ofstream(p, std::ios::binary).write(out.data(), std::streamsize(out.size()));
      f.paths.push_back(p.string());
      f.bytes += out.size();
      f.largest = std::max(f.largest, out.size());
    }
    return f;
  }();
  return f;
}

long status_kib(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  size_t n = std::strlen(key);
  while (std::getline(f, line))
    if (line.compare(0, n, key) == 0) return std::atol(line.c_str() + n + 1);
  return -1;
}

// Lets VmHWM start again from the current RSS.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::map<std::string, double> best;  // bytes per second, best pass of each

void note(const std::string& name, benchmark::State& state, double secs) {
  double rate = double(fixture().bytes) / secs;
  if (rate > best[name]) best[name] = rate;
  state.SetIterationTime(secs);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_RuntimeOpen(benchmark::State& state) {
  Fixture& f = fixture();
  long peak_growth = 0, kept = 0;
  size_t loaded = 0;
  bool first = true;
  for (auto _ : state) {
    ::malloc_trim(0);
    long before = status_kib("VmRSS:");
    reset_peak();
    auto t0 = std::chrono::steady_clock::now();
    auto rt = Runtime::open(f.data.string());
    double secs = seconds_since(t0);
    long hwm = status_kib("VmHWM:"), after = status_kib("VmRSS:");
    loaded = rt->sessions().size();
    note("open", state, secs);
    // Memory from the first pass only: later passes reuse what the freed runtime left behind.
    if (first) {
      peak_growth = hwm - after;
      kept = after - before;
      first = false;
    }
    rt->close();
  }
  if (loaded != size_t(kThreads)) state.SkipWithError("not every thread loaded");
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
  state.counters["threads"] = double(loaded);
  state.counters["kept_MiB"] = double(kept) / 1024;
  state.counters["peak_beyond_kept_MiB"] = double(peak_growth) / 1024;
  state.counters["largest_log_MiB"] = double(f.largest) / (1 << 20);
}

// The reference: cat itself over every log into /dev/null.
void BM_Cat(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<char*> argv{const_cast<char*>("cat")};
  for (auto& p : f.paths) argv.push_back(p.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    auto t0 = std::chrono::steady_clock::now();
    int rc = posix_spawnp(&pid, "cat", &fa, nullptr, argv.data(), environ);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    double secs = seconds_since(t0);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("cat failed");
      break;
    }
    note("cat", state, secs);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}

// The same in process, as cat reads: 128 KiB reads, each written to /dev/null.
void BM_ReadLikeCat(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<char> buf(128u << 10);
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : f.paths) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
        benchmark::DoNotOptimize(::write(null_fd, buf.data(), size_t(n)));
      ::close(fd);
    }
    note("read", state, seconds_since(t0));
  }
  ::close(null_fd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}

// What the line parser alone costs: every line parsed, nothing built from it.
void BM_ParseLines(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    size_t objects = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& p : f.paths)
      std::ignore = each_line(p, kMaxLogLine, [&](std::string_view l) {
        objects += nlohmann::json::parse(l, nullptr, false).is_object();
      });
    note("parse", state, seconds_since(t0));
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(f.bytes));
}

BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ReadLikeCat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ParseLines)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RuntimeOpen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto mb = [](double r) { return r / 1e6; };
  Fixture& f = fixture();
  std::printf("%d logs, %.0f MB, largest %.2f MiB\n", kThreads, double(f.bytes) / 1e6,
              double(f.largest) / (1 << 20));
  if (best.count("open")) {
    std::printf("Runtime::open: %.0f MB/s (goal 200 MB/s)\n", mb(best["open"]));
    if (best.count("cat")) std::printf("open / cat: %.3f (cat %.0f MB/s)\n", best["open"] / best["cat"], mb(best["cat"]));
    if (best.count("parse"))
      std::printf("open / nlohmann parse of each line: %.2f (%.0f MB/s)\n", best["open"] / best["parse"],
                  mb(best["parse"]));
    if (best.count("read"))
      std::printf("open / reads as cat does: %.3f (%.0f MB/s)\n", best["open"] / best["read"], mb(best["read"]));
  }
  std::error_code ec;
  fs::remove_all(f.data, ec);
  return 0;
}
