// The phones' hand-over to 8 computers at once, one of which accepts the connection and then
// hangs (a remote `mv` that sleeps): each healthy computer's new trusted.json should land
// within 3x the slowest healthy hand-over measured alone, and the pass end within 130 s.
// Real sshd on loopback, one throwaway user per computer (root only).
//   build/bench/hosts_sync_bench
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "internal/hosts/hosts.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/testing/testing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tolvo;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string phones(char token) {
  return std::string(R"([{"id":"p1","name":"Phone","role":"owner","keyHash":")") + std::string(64, token) +
         R"(","created":"2026-01-01T00:00:00Z"}])";
}

}  // namespace

int main() {
  if (auto why = hosts::testing_sshd::unavailable(); !why.empty()) {
    std::fprintf(stderr, "hosts_sync_bench: %s\n", why.c_str());
    return 1;
  }
  constexpr int kComputers = 8;
  tolvo::testing::FakePrograms hang{"tolvo-hang-bin"};
  fs::permissions(hang.dir(), fs::perms(0755));
  hang.add("mv", "sleep 150\n");
  tolvo::testing::TempDir data{"tolvo-bench-data"};
  tolvo::testing::write_file(data.path() / "devices.json", phones('a'));
  hosts::Installer in(hosts::Config{.dir = data.path().string(), .self = tolvo::testing::tolvo_binary().string(),
                                    .settle = std::chrono::milliseconds(50)});
  auto ctx = Context::background().with_timeout(std::chrono::seconds(600));
  std::vector<std::unique_ptr<hosts::testing_sshd::Sshd>> all;
  std::vector<std::string> targets;
  for (int i = 0; i < kComputers; ++i) {
    all.push_back(std::make_unique<hosts::testing_sshd::Sshd>(i == 0 ? hang.dir().string() : ""));
    auto& s = *all.back();
    if (!s.why().empty()) {
      std::fprintf(stderr, "hosts_sync_bench: %s\n", s.why().c_str());
      return 1;
    }
    fs::create_directories(s.home() / ".config/tolvo");
    hosts::testing_sshd::sh("chown -R " + s.user() + " '" + s.home().string() + "'");
    auto t = hosts::testing_sshd::add_terminal_only(in, ctx, s);
    if (!t) {
      std::fprintf(stderr, "hosts_sync_bench: %s\n", t.error().message().c_str());
      return 1;
    }
    in.note(*t, [](hosts::Host& h) { h.terminal_only = false; });
    targets.push_back(*t);
  }

  // The reference: each healthy computer's hand-over alone.
  double slowest = 0;
  for (int i = 1; i < kComputers; ++i) {
    auto t0 = Clock::now();
    auto st = in.sync(ctx, in.conn_of(*in.find(targets[i])));
    double took = ms(Clock::now() - t0);
    if (!st) {
      std::fprintf(stderr, "hosts_sync_bench: %s\n", st.error().message().c_str());
      return 1;
    }
    slowest = std::max(slowest, took);
  }

  // The pass, with new phones: watch each healthy computer's file change.
  tolvo::testing::write_file(data.path() / "devices.json", phones('b'));
  const std::string want(64, 'b');
  std::vector<double> landed(kComputers, -1);
  std::atomic<bool> stop{false};
  auto t0 = Clock::now();
  std::thread watch([&] {
    while (!stop) {
      for (int i = 1; i < kComputers; ++i) {
        if (landed[i] < 0 &&
            tolvo::testing::read_file(all[i]->home() / ".config/tolvo/trusted.json").find(want) != std::string::npos)
          landed[i] = ms(Clock::now() - t0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto failed = in.sync_all(ctx);
  double pass = ms(Clock::now() - t0);
  stop = true;
  watch.join();
  double last = 0;
  for (int i = 1; i < kComputers; ++i) last = std::max(last, landed[i]);
  bool all_landed = std::all_of(landed.begin() + 1, landed.end(), [](double v) { return v >= 0; });
  std::printf("slowest healthy hand-over alone: %.1f ms\n", slowest);
  std::printf("last healthy trusted.json in the pass: %.1f ms (%.2fx; goal 3x)%s\n", last, last / slowest,
              all_landed ? "" : " (some never landed)");
  std::printf("the pass: %.1f s (goal 130 s), failed computers: %zu\n", pass / 1000, failed.size());
  for (int i = 1; i < kComputers; ++i) std::printf("  computer %d: %.1f ms\n", i, landed[i]);
  return 0;
}
