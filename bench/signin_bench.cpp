// Finding a sign-in link behind a long, escape-laden output, against reading the same bytes
// through a pseudo-terminal into a plain sink.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "internal/accounts/signin.hpp"
#include "internal/accounts/signin_run.hpp"
#include "lib/proc/pty.hpp"

namespace {

using namespace tolvo;
using namespace std::chrono_literals;

constexpr size_t kNoise = 256 * 1024;
constexpr size_t kWrite = 4096;
constexpr const char* kLink = "https://claude.ai/oauth/authorize?code=true&client_id=bench&state=abcdef\n";

std::string self_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The stand-in tool: coloured, cursor-moving noise without a newline (so the only one marks the
// link's end), then the link, then it waits to be stopped as a login waiting for its code would.
int stand_in() {
  std::string noise;
  for (unsigned i = 0;; ++i) {
    std::string piece = "\x1b[38;5;" + std::to_string(i % 256) + "m\x1b[2K\x1b[1Gworking " + std::to_string(i) + " \x1b[0m";
    if (noise.size() + piece.size() > kNoise) break;
    noise += piece;
  }
  noise.resize(kNoise, ' ');  // whole sequences only: a cut one would swallow the link's first letter
  for (size_t at = 0; at < noise.size(); at += kWrite) {
    const char* p = noise.data() + at;
    size_t left = std::min(kWrite, noise.size() - at);
    while (left > 0) {
      ssize_t n = ::write(1, p, left);
      if (n <= 0) return 1;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (::write(1, kLink, std::strlen(kLink)) < 0) return 1;
  for (;;) ::pause();
}

const std::vector<std::string> kEnv = {"PATH=/usr/bin:/bin", "TERM=xterm-256color"};

accounts::Flow flow() {
  accounts::Account a{.id = "a1", .provider = "claude", .label = "Claude", .kind = "login"};
  auto f = accounts::sign_in_flow(a);
  if (!f) {
    std::fprintf(stderr, "signin_bench: %s\n", f.error().what());
    std::exit(1);
  }
  return *f;
}

void BM_SignInWaiting(benchmark::State& state) {
  const accounts::Flow f = flow();
  const std::vector<std::string> argv = {self_path(), "--stand-in"};
  for (auto _ : state) {
    auto s = accounts::start_sign_in(Context::background(), accounts::start_in_terminal, f, argv, kEnv,
                                     {.link_wait = 30s});
    if (!s || (*s)->state().state != "waiting") {
      std::fprintf(stderr, "signin_bench: %s\n", s ? (*s)->state().state.c_str() : s.error().what());
      state.SkipWithError("the sign-in did not reach waiting");
      return;
    }
    state.PauseTiming();
    (*s)->cancel();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SignInWaiting)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The floor: the same stand-in on the same terminal size, read until the link's newline.
void BM_PtyPlainSink(benchmark::State& state) {
  const std::vector<std::string> argv = {self_path(), "--stand-in"};
  size_t total = 0;
  for (auto _ : state) {
    auto c = proc::PtyChild::start({.argv = argv, .env = kEnv, .dir = "/", .rows = 50, .cols = 2000});
    if (!c) {
      state.SkipWithError("the stand-in did not start");
      return;
    }
    char buf[8192];
    bool seen = false;
    while (!seen) {
      pollfd p{c->master_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(c->master_fd(), buf, sizeof buf);
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      seen = std::memchr(buf, '\n', static_cast<size_t>(n)) != nullptr;
    }
    if (!seen) {
      state.SkipWithError("the stand-in ended before its link");
      return;
    }
    state.PauseTiming();
    std::ignore = c->signal_group(SIGKILL);
    std::ignore = c->wait();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(total);
}
BENCHMARK(BM_PtyPlainSink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Prints each run as usual and keeps its time for the ratio.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--stand-in") == 0) return stand_in();
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double signin = reporter.seconds["BM_SignInWaiting"], ref = reporter.seconds["BM_PtyPlainSink"];
  if (signin > 0 && ref > 0)
    std::printf("link after 256 KiB of noise: %.1f ms to waiting; %.2fx reading it into a plain sink (goal 2x)\n",
                signin * 1e3, signin / ref);
  benchmark::Shutdown();
  return 0;
}
