// What every authenticated call pays in the pairing keeper: reload, then the token lookup.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string_view>
#include <thread>

#include "internal/pair/pair.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;

struct Folder {
  fs::path dir;
  std::shared_ptr<pair::Keeper> keeper;
  std::string token;  // the last member's
};

// 12 owners and members, 8 guests and 64 invites on disk, as a busy Mac keeps them.
Folder fill(const fs::path& dir) {
  Folder f;
  f.dir = dir;
  auto k = pair::Keeper::load(f.dir, "");
  if (!k) {
    std::fprintf(stderr, "pair_bench: %s\n", k.error().what());
    std::exit(1);
  }
  f.keeper = *k;
  f.keeper->invite_store().set_invite_psk([](std::string_view secret, std::string_view id) -> Result<std::string> {
    auto d = crypto::hmac_sha256(secret, id);
    return std::string(reinterpret_cast<const char*>(d.data()), d.size());
  });
  for (int i = 0; i < 12; ++i) {
    auto a = f.keeper->device_store().add_device("Phone " + std::to_string(i), i == 0 ? "owner" : "member");
    if (a) f.token = a->token;
  }
  pair::Guest g{{"project-a", "project-b"}, {"session-1"}, "watch", pair::Clock::now() + std::chrono::hours(24)};
  for (int i = 0; i < 8; ++i) std::ignore = f.keeper->guest_store().add_guest("Guest " + std::to_string(i), g);
  for (int i = 0; i < 64; ++i) {
    std::ignore = f.keeper->invite_store().mint_invite({"Invitee " + std::to_string(i), "member", "link", std::nullopt},
                                        std::string(32, 'M'));
  }
  return f;
}

Folder& folder() {
  static Folder f = [] {
    Folder f = fill(fs::temp_directory_path() / ("pair-bench-" + crypto::hex_encode(crypto::random_bytes(6))));
    // Files are re-hashed while they are younger than two seconds; measure them as they sit
    // between changes.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    return f;
  }();
  return f;
}

void BM_ReloadLookup(benchmark::State& state) {
  Folder& f = folder();
  for (auto _ : state) {
    f.keeper->reload();
    auto id = f.keeper->device_store().lookup(f.token);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_ReloadLookup);

// The floor: reading the same four files and hashing each, with nothing kept or compared.
void BM_Reference(benchmark::State& state) {
  Folder& f = folder();
  const fs::path names[] = {f.dir / "key", f.dir / "devices.json", f.dir / "guests.json", f.dir / "invites.json"};
  for (auto _ : state) {
    for (const fs::path& p : names) {
      auto bytes = files::read(p);
      auto sum = crypto::sha256(bytes ? *bytes : std::string());
      benchmark::DoNotOptimize(sum);
    }
  }
}
BENCHMARK(BM_Reference);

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
  // bench/http.sh fills a data folder this way and calls with the member's token.
  if (argc == 3 && std::string_view(argv[1]) == "--fill") {
    Folder f = fill(argv[2]);
    if (f.keeper->device_store().list().size() != 20 || f.keeper->invite_store().invites().size() != 64) return 1;
    std::printf("%s\n", f.token.c_str());
    return 0;
  }
  Folder& f = folder();
  if (f.keeper->device_store().list().size() != 20 || f.keeper->invite_store().invites().size() != 64 || !f.keeper->device_store().lookup(f.token)) {
    std::fprintf(stderr, "pair_bench: the folder does not hold 20 devices and 64 invites\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double call = reporter.ns["BM_ReloadLookup"], ref = reporter.ns["BM_Reference"];
  if (call > 0 && ref > 0) {
    std::printf("reload and lookup: %.1f us (goal 20 us); %.2fx reading and hashing the files\n", call / 1000,
                call / ref);
  }
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(f.dir, ec);
  return 0;
}
