// Usage ledger and plan meters: Ledger::add on a full file (6 buckets of 35 days) against a
// bare write_atomic of the same bytes, and one usage answer's reads of 20 accounts whose
// provider answers after 50 ms against the two-slot ideal (20 x 50 ms / 2).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/accounts/ledger.hpp"
#include "internal/accounts/meters.hpp"
#include "lib/files/files.hpp"

namespace {

using namespace tolvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_LedgerAdd(benchmark::State& state) {
  char tmpl[] = "/tmp/tolvo-usage-bench-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  auto now = std::chrono::system_clock::now();
  std::map<std::string, std::vector<accounts::Day>> full;
  const char* names[] = {"00000001", "00000002", "00000003", "default:claude", "default:codex", "default:grok"};
  for (const char* name : names) {
    for (int back = 34; back >= 0; --back)
      full[name].push_back({.day = accounts::day_key(now, back), .turns = 3, .ms = 9000, .input = 100, .output = 200,
                            .tokens = 300, .cost_usd = 0.5, .costed = true, .limits = {}});
  }
  std::string text = accounts::ledger_text(full);
  std::ignore = files::write_atomic(dir / "usage.json", text);  // the bench's own folder
  auto ledger = accounts::Ledger::open(dir.string());
  std::vector<double> adds, writes;
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::ignore = ledger->add("00000001", now, {.turns = 1, .tokens = 5, .limit = std::nullopt});
    auto t1 = Clock::now();
    std::ignore = files::write_atomic(dir / "reference.json", text);
    auto t2 = Clock::now();
    adds.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    writes.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  double a = median(adds), w = median(writes);
  state.counters["add_median_us"] = a;
  state.counters["write_atomic_median_us"] = w;
  state.counters["ratio"] = w > 0 ? a / w : 0;
  state.counters["file_bytes"] = double(text.size());
  fs::remove_all(dir);
}
BENCHMARK(BM_LedgerAdd)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_UsageAnswer20(benchmark::State& state) {
  constexpr int kAccounts = 20;
  constexpr auto kAnswer = std::chrono::milliseconds(50);
  double ideal = kAccounts * 50.0 / 2;
  std::vector<double> walls;
  for (auto _ : state) {
    accounts::Meters m;  // nothing kept: every account is read
    m.client = [&](const Context&, const net::ClientRequest&) -> Result<net::ClientResponse> {
      std::this_thread::sleep_for(kAnswer);
      net::ClientResponse r;
      r.status = 200;
      r.body = R"({"five_hour":{"utilization":10}})";
      return r;
    };
    Context ctx = Context::background().with_timeout(std::chrono::seconds(45));
    auto t0 = Clock::now();
    {
      std::vector<std::jthread> tasks;
      for (int i = 0; i < kAccounts; ++i) {
        tasks.emplace_back([&, i] {
          accounts::Signin s{.provider = "claude", .kind = "token", .secret = [] { return Result<std::string>("t"); }};
          benchmark::DoNotOptimize(m.read(ctx, "acct" + std::to_string(i), s, false));
        });
      }
    }
    walls.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  double w = median(walls);
  state.counters["wall_ms"] = w;
  state.counters["ideal_ms"] = ideal;
  state.counters["ratio"] = w / ideal;
}
BENCHMARK(BM_UsageAnswer20)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
