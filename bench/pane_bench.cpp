// The pane readers over one captured screen, against one regular-expression pass over the same
// text (the escape removal every reader starts with).
#include <benchmark/benchmark.h>
#include <date/tz.h>
#include <re2/re2.h>

#include <cstdio>
#include <map>
#include <string>

#include "internal/pane/choice.hpp"
#include "internal/pane/limit.hpp"
#include "internal/pane/prompt.hpp"

namespace {

using namespace tolvo;

// 50 lines as capture-pane -e gives them: colour on most lines, an agent's transcript, a
// permission menu in a box, a usage-limit note and the input box.
std::string screen() {
  std::string s;
  for (int i = 0; i < 30; ++i) {
    s += "\x1b[38;5;246m⏺\x1b[39m \x1b[1mUpdate\x1b[0m(src/parser_" + std::to_string(i) +
         ".cpp) \x1b[2mline " + std::to_string(i * 7) + "\x1b[0m\n";
  }
  s += "\x1b[33m  ⎿  Read 20 lines (ctrl+r to expand)\x1b[0m\n";
  s += "╭──────────────────────────────────────────────╮\n";
  s += "│ Bash command                                 │\n";
  s += "│                                              │\n";
  s += "│   \x1b[36mcmake --build build -j3\x1b[0m                     │\n";
  s += "│   Build the project                          │\n";
  s += "│                                              │\n";
  s += "│ Do you want to proceed?                      │\n";
  s += "│ \x1b[34m❯ 1. Yes\x1b[0m                                     │\n";
  s += "│   2. Yes, and don't ask again this session   │\n";
  s += "│   3. No, and tell Claude what to do (esc)    │\n";
  s += "╰──────────────────────────────────────────────╯\n";
  s += "\x1b]0;claude\x07Usage limit reached · resets 3pm (Europe/Berlin)\n";
  s += "\x1b[38;5;174m✻\x1b[39m Thinking… (12s · esc to interrupt)\n";
  s += "────────────────────────────────────────────────\n";
  s += "❯ \n";
  s += "────────────────────────────────────────────────\n";
  s += "  ? for shortcuts\n";
  return s;
}

const std::string kScreen = screen();
const pane::Time kNow = date::sys_days(date::year(2025) / 3 / 4) + std::chrono::hours(10);

void BM_ReadScreen(benchmark::State& state) {
  const auto* berlin = date::locate_zone("Europe/Berlin");
  for (auto _ : state) {
    auto p = pane::read_prompt(kScreen);
    auto a = pane::activity(kScreen);
    auto h = pane::highlighted(kScreen);
    auto l = pane::read_limit(kScreen, kNow, berlin);
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(h);
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_ReadScreen);

void BM_Reference(benchmark::State& state) {
  const RE2 escapes(R"(\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][A-Za-z0-9])");
  for (auto _ : state) {
    std::string copy = kScreen;
    RE2::GlobalReplace(&copy, escapes, "");
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_Reference);

// Prints each run as usual and keeps its time for the ratio.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> ns;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Check that the screen reads as meant, so the figure is of the full work.
  if (!pane::read_prompt(kScreen) || !pane::highlighted(kScreen) ||
      !pane::read_limit(kScreen, kNow, date::locate_zone("Europe/Berlin"))) {
    std::fprintf(stderr, "pane_bench: the screen does not read as a prompt, choice and limit\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double screen = reporter.ns["BM_ReadScreen"], ref = reporter.ns["BM_Reference"];
  if (screen > 0 && ref > 0) {
    std::printf("read a screen: %.1f us (limit 100 us); %.1fx one escape-removal pass\n", screen / 1000, screen / ref);
  }
  benchmark::Shutdown();
  return 0;
}
