// A prompt's round trip through a direct thread, from prompt_from to the end of the turn,
// against a bare client that drives the same fake agent over its pipes with the same lines.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/runtime.hpp"
#include "lib/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;
using namespace tolvo::acp;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

const char kPrompt[] = "Summarise the open pull requests and say which one to review first.";

struct Folder {
  fs::path dir, work, scenario;
  Folder() {
    std::random_device rd;
    dir = fs::temp_directory_path() / ("acp-prompt-bench-" + std::to_string(rd()));
    work = dir / "work";
    fs::create_directories(work);
    work = fs::canonical(work);
    // A short turn as agents answer it: a thought, two answer chunks, then the answer with usage.
    auto chunk = [](const char* kind, const char* text) {
      json u = {{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
      return json{{"notify",
                   {{"method", "session/update"}, {"params", {{"sessionId", "fake-session-1"}, {"update", u}}}}}};
    };
    json sc = {{"methods",
                {{"session/prompt",
                  {{"do", {chunk("agent_thought_chunk", "Looking at the list."),
                           chunk("agent_message_chunk", "Review #42 first: "),
                           chunk("agent_message_chunk", "it blocks the release.")}},
                   {"result", {{"stopReason", "end_turn"},
                               {"usage", {{"inputTokens", 1200}, {"outputTokens", 40}, {"totalTokens", 1240}}}}}}}}}};
    scenario = dir / "scenario.json";
    std::ofstream(scenario) << sc.dump();
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Folder& folder() {
  static Folder f;
  return f;
}

std::map<std::string, std::vector<double>> samples;  // microseconds per round trip

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

void BM_SessionPrompt(benchmark::State& state) {
  Folder& f = folder();
  auto rt = Runtime::open((f.dir / "data").string());
  Spec spec{"fake", {tolvo::testing::fakeacp_binary().string(), f.scenario.string()}, {}, {}};
  auto s = rt->start_with(Context::background().with_timeout(std::chrono::seconds(10)), spec, f.work.string(), {});
  if (!s) {
    state.SkipWithError(s.error().message().c_str());
    return;
  }
  SessionPtr t = *s;
  auto over = [&] {
    State st = t->state();
    return !st.working && (st.done || st.failed);
  };
  for (auto _ : state) {
    t->changed().take();
    auto t0 = Clock::now();
    if (!t->prompt_from(Context::background(), kPrompt, "phone")) {
      state.SkipWithError("prompt refused");
      break;
    }
    // The session posts its change signal after every change, the last one with the turn's end.
    while (!over()) t->changed().wait_for(std::chrono::milliseconds(100));
    double us = micros_since(t0);
    samples["session"].push_back(us);
    state.SetIterationTime(us / 1e6);
  }
  if (t->state().failed) state.SkipWithError("turn failed");
  state.counters["entries"] = double(t->state().entries);
  rt->close();
}

// The floor: the same agent spawned with pipes, the same requests written, answers read by line.
class Bare {
 public:
  explicit Bare(const std::string& scenario) {
    // Made before the fork: the child only calls what is safe there.
    const std::string agent = tolvo::testing::fakeacp_binary().string();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execl(agent.c_str(), agent.c_str(), scenario.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Bare() {
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // Sends a request and reads lines until its answer; false on a failure or the end of output.
  bool call(const std::string& method, const json& params) {
    int64_t id = next_id_++;
    std::string line = json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump() + "\n";
    if (::write(to_, line.data(), line.size()) != ssize_t(line.size())) return false;
    for (;;) {
      std::string l;
      if (!read_line(l)) return false;
      json m = json::parse(l, nullptr, false);
      if (m.is_object() && !m.contains("method") && m.value("id", int64_t(-1)) == id) return m.contains("result");
    }
  }

 private:
  bool read_line(std::string& l) {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return true;
      }
      char chunk[65536];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(chunk, size_t(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int64_t next_id_ = 0;
  std::string buf_;
};

void BM_BareClient(benchmark::State& state) {
  Folder& f = folder();
  Bare b(f.scenario.string());
  json init = {{"protocolVersion", 1},
               {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}}},
               {"clientInfo", {{"name", "tolvo"}, {"version", "bench"}}}};
  if (!b.call("initialize", init) ||
      !b.call("session/new", {{"cwd", f.work.string()}, {"mcpServers", json::array()}})) {
    state.SkipWithError("the fake agent did not start");
    return;
  }
  json params = {{"sessionId", "fake-session-1"}, {"prompt", json::array({{{"type", "text"}, {"text", kPrompt}}})}};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!b.call("session/prompt", params)) {
      state.SkipWithError("prompt failed");
      break;
    }
    double us = micros_since(t0);
    samples["bare"].push_back(us);
    state.SetIterationTime(us / 1e6);
  }
}

BENCHMARK(BM_BareClient)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);
BENCHMARK(BM_SessionPrompt)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(2000);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (samples.count("session") && samples.count("bare")) {
    double s = median(samples["session"]), b = median(samples["bare"]);
    std::printf("median round trip: session %.1f us, bare client %.1f us\n", s, b);
    std::printf("added latency: %.1f us (goal under 1000 us), ratio %.2f\n", s - b, s / b);
  }
  return 0;
}
