// What showing the accounts costs: Store::list and the status of each of 100 accounts, against
// reading and parsing accounts.json alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/accounts/store.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;

constexpr int kAccounts = 100;
const char* const kProviders[] = {"claude", "codex", "gemini", "grok"};

struct Folder {
  fs::path dir;
  std::shared_ptr<accounts::Store> store;
  accounts::Checks checks;
};

// 100 logins in their own homes, every other one signed in; the tools count as installed, so
// the figure is of the store and the login-file probes, not of a PATH search.
Folder& folder() {
  static Folder f = [] {
    Folder f;
    f.dir = fs::temp_directory_path() / ("accounts-bench-" + crypto::hex_encode(crypto::random_bytes(6)));
    const fs::path user = f.dir / "user";
    fs::create_directories(user);
    f.store = accounts::Store::open(f.dir / "data", {.user_home = user.string(), .os_name = "linux"});
    f.checks = accounts::Checks{.os_name = "linux",
                                .user_home = user.string(),
                                .keychain = [](const std::string&) { return false; },
                                .installed = [](const std::string&) { return true; }};
    for (int i = 0; i < kAccounts; ++i) {
      const std::string provider = kProviders[i % 4];
      const fs::path home = f.dir / "homes" / std::to_string(i);
      fs::create_directories(home);
      auto a = f.store->add({.provider = provider, .label = provider + " " + std::to_string(i), .kind = "login",
                             .home = home.string()});
      if (!a) {
        std::fprintf(stderr, "accounts_bench: %s\n", a.error().what());
        std::exit(1);
      }
      if (i % 2 == 0) {
        for (const auto& p : f.checks.login_files(provider, home.string())) {
          fs::create_directories(fs::path(p).parent_path());
          std::ignore = files::write_atomic(p, R"({"access_token":"bench","refresh_token":"bench"})");
        }
      }
    }
    return f;
  }();
  return f;
}

void BM_ListStatus(benchmark::State& state) {
  Folder& f = folder();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto list = f.store->list();
    for (const auto& a : list) {
      auto s = f.store->status(a, f.checks, now);
      benchmark::DoNotOptimize(s);
    }
  }
}
BENCHMARK(BM_ListStatus)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

// The floor: the file read and parsed, with no accounts built and no homes looked at.
void BM_Reference(benchmark::State& state) {
  Folder& f = folder();
  const fs::path p = f.dir / "data" / "accounts.json";
  for (auto _ : state) {
    auto bytes = files::read(p);
    auto j = nlohmann::json::parse(bytes ? *bytes : std::string("{}"), nullptr, false);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_Reference)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

// Prints each run as usual and keeps the medians for the ratio.
class Reporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") 
        seconds[r.run_name.function_name] = r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  Folder& f = folder();
  auto st = f.store->statuses(f.checks, std::chrono::system_clock::now());
  int ready = 0;
  for (const auto& [id, s] : st) ready += s == "ready";
  if (st.size() != kAccounts || ready != kAccounts / 2) {
    std::fprintf(stderr, "accounts_bench: %zu accounts, %d ready; want %d and %d\n", st.size(), ready, kAccounts,
                 kAccounts / 2);
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double call = reporter.seconds["BM_ListStatus"], ref = reporter.seconds["BM_Reference"];
  if (call > 0 && ref > 0)
    std::printf("list and status of %d accounts: median %.2f ms (goal 5 ms); %.1fx reading and parsing accounts.json\n",
                kAccounts, call * 1e3, call / ref);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(f.dir, ec);
  return 0;
}
