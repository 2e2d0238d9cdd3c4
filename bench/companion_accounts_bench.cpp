// What the companion's accounts list costs: GET /companion/accounts through the accounts group
// with 100 accounts and 50 direct threads in the runtime, against reading and parsing
// accounts.json alone.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "internal/accounts/store.hpp"
#include "internal/acp/runtime.hpp"
#include "internal/httpapi/accounts/accounts.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/net/recorder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;

constexpr int kAccounts = 100;
constexpr int kThreads = 50;
const char* const kProviders[] = {"claude", "codex", "gemini", "grok"};
const std::string kKey(64, 'k');

struct World {
  fs::path dir;
  std::shared_ptr<accounts::Store> store;
  std::shared_ptr<acp::Runtime> rt;
  std::unique_ptr<httpapi::Accounts> group;
};

World& world() {
  static World w = [] {
    World w;
    w.dir = fs::temp_directory_path() / ("companion-accounts-bench-" + crypto::hex_encode(crypto::random_bytes(6)));
    const fs::path user = w.dir / "user", data = w.dir / "data";
    fs::create_directories(user);
    w.store = accounts::Store::open(data, {.user_home = user.string(), .os_name = "linux"});
    std::vector<std::string> ids;
    for (int i = 0; i < kAccounts; ++i) {
      const std::string provider = kProviders[i % 4];
      const fs::path home = w.dir / "homes" / std::to_string(i);
      fs::create_directories(home);
      auto a = w.store->add({.provider = provider, .label = provider + " " + std::to_string(i), .kind = "login",
                             .home = home.string()});
      if (!a) {
        std::fprintf(stderr, "companion_accounts_bench: %s\n", a.error().what());
        std::exit(1);
      }
      ids.push_back(a->id);
    }
    // Thread logs as a restart finds them, each on one of the accounts.
    fs::create_directories(data / "acp");
    for (int i = 0; i < kThreads; ++i) {
      std::string id = crypto::hex_encode(crypto::random_bytes(16));
      std::ofstream log(data / "acp" / (id + ".jsonl"));
      log << nlohmann::json{{"op", "meta"},
                            {"meta",
                             {{"agent", "gemini"}, {"cwd", user.string()}, {"started", "2026-01-01T00:00:00Z"},
                              {"account", ids[i % kAccounts]}}}}
                 .dump()
          << "\n";
    }
    w.rt = acp::Runtime::open(data.string());
    httpapi::Accounts::Deps d;
    d.store = w.store;
    d.acp = w.rt;
    d.checks = accounts::Checks{.os_name = "linux",
                                .user_home = user.string(),
                                .keychain = [](const std::string&) { return false; },
                                .installed = [](const std::string&) { return true; }};
    d.local_key = [] { return kKey; };
    w.group = std::make_unique<httpapi::Accounts>(std::move(d));
    return w;
  }();
  return w;
}

void BM_CompanionAccounts(benchmark::State& state) {
  auto& w = world();
  if (w.rt->sessions().size() != kThreads) state.SkipWithError("the threads did not load");
  for (auto _ : state) {
    net::Recorder rec;
    auto r = net::make_request("GET", "/companion/accounts");
    r.headers.set("X-Pelk-Local", kKey);
    w.group->companion_accounts(rec, r);
    if (rec.code() != 200) state.SkipWithError("the list was refused");
    benchmark::DoNotOptimize(rec.body);
  }
}
BENCHMARK(BM_CompanionAccounts)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

// The reference: the file the list is made from, read and parsed.
void BM_ReadAccountsFile(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto text = files::read((w.dir / "data" / "accounts.json").string());
    auto j = nlohmann::json::parse(text ? *text : std::string("{}"), nullptr, false);
    benchmark::DoNotOptimize(j);
  }
}
BENCHMARK(BM_ReadAccountsFile)->Unit(benchmark::kMillisecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove_all(world().dir, ec);
  benchmark::Shutdown();
}
