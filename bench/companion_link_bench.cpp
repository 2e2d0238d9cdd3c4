// What the companion's link costs against a running bridge: the time from start to the first
// applied status (20 starts), a status poll through the link (with its listener check) against
// a bare net::fetch of the same route, and the CPU and memory of 60 s of idle polling.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include <QCoreApplication>
#include <QTimer>

#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "lib/net/client.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace {

using namespace tolvo;
using namespace tolvo::companion;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the executor in real time until pred holds.
bool run_real(ManualExecutor& ex, Requests& req, const std::function<bool()>& pred, Clock::duration limit) {
  auto end = Clock::now() + limit;
  auto t0 = Clock::now();
  auto f0 = ex.now();
  while (Clock::now() < end) {
    ex.run_until([&] { return pred() || (req.in_flight() == 0 && ex.ready() == 0); }, 1s);
    if (pred()) return true;
    auto real = Clock::now() - t0;
    if (ex.now() - f0 < real) ex.advance(real - (ex.now() - f0));
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the idle poll runs on Qt's loop, as in the program
  tolvo::testing::TempDir home("companion-bench");
  int port = 0;
  ::close(tolvo::testing::bind_loopback(0, &port));
  ::setenv("TOLVO_TEST_PORT", std::to_string(port).c_str(), 1);
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("TOLVO_DIR", (home.path() / "data").c_str(), 1);
  proc::Spec spec;
  spec.argv = {tolvo::testing::tolvo_binary().string(), "serve", "--addr", "127.0.0.1:" + std::to_string(port)};
  spec.env = {"TOLVO_QUIET=1"};
  spec.out = spec.err = proc::Stdio::Null;
  auto bridge = proc::Child::start(spec);
  if (!bridge) {
    std::fprintf(stderr, "bench: %s\n", bridge.error().message().c_str());
    return 1;
  }
  net::ClientRequest health;
  health.url = base_url() + "/healthz";
  health.timeout = 1s;
  auto up = Clock::now() + 30s;
  while (Clock::now() < up) {
    auto a = net::fetch(Context::background(), health);
    if (a && a->status == 200) break;
    std::this_thread::sleep_for(50ms);
  }

  // Start to the first applied status.
  std::vector<double> starts;
  for (int i = 0; i < 20; ++i) {
    ManualExecutor ex;
    Requests req(ex);
    companion::testing::FakeHost host(ex, (home.path() / "support").string());
    Bridge b(req, host.host());
    auto t0 = Clock::now();
    b.start();
    if (!run_real(ex, req, [&] { return b.state().line != "Starting remote control."; }, 20s)) {
      std::fprintf(stderr, "bench: no status applied\n");
      return 1;
    }
    starts.push_back(ms(Clock::now() - t0));
  }

  // One status poll through the link against a bare fetch of the route, alternating.
  std::vector<double> link, bare;
  {
    ManualExecutor ex;
    Requests req(ex);
    for (int i = 0; i < 200; ++i) {
      auto t0 = Clock::now();
      std::optional<Answer> got;
      req.send(LocalRequest::make("/companion/status", std::nullopt, 4), [&](Answer a) { got = std::move(a); });
      ex.run_until([&] { return got.has_value(); });
      link.push_back(ms(Clock::now() - t0));
      t0 = Clock::now();
      auto a = net::fetch(Context::background(), LocalRequest::make("/companion/status", std::nullopt, 4));
      bare.push_back(ms(Clock::now() - t0));
      if (!*got || !a || (*got)->status != 200 || a->status != 200) {
        std::fprintf(stderr, "bench: a status read failed\n");
        return 1;
      }
    }
  }

  // 60 s of idle polling on Qt's event loop.
  double cpu = 0;
  long rss = 0;
  {
    QtExecutor ex;
    Requests req(ex);
    companion::testing::FakeHost host(ex, (home.path() / "support").string());
    Bridge b(req, host.host());
    b.start();
    QTimer::singleShot(5000, &app, [&] {
      double c0 = cpu_seconds();
      QTimer::singleShot(60000, &app, [&, c0] {
        cpu = (cpu_seconds() - c0) / 60.0 * 100.0;
        rss = rss_kb();
        QCoreApplication::quit();
      });
    });
    QCoreApplication::exec();
    if (!b.state().ready) {
      std::fprintf(stderr, "bench: the bridge was not ready\n");
      return 1;
    }
  }
  std::printf("start to first applied status, median of 20: %.1f ms (bound 300 ms)\n", median(starts));
  std::printf("status poll, median of 200: link %.3f ms, bare fetch %.3f ms, ratio %.2f (bound 1.2)\n", median(link),
              median(bare), median(link) / median(bare));
  std::printf("idle polling for 60 s: %.2f %% of a core, %.1f MB resident (bounds 1 %%, 80 MB)\n", cpu, rss / 1024.0);
  std::ignore = bridge->terminate(3s);
  return 0;
}
