// What the sandboxes card costs while it is open: the companion with the card shown, re-reading
// the real `tolvo serve` every second as it does while a setup runs, against the same companion
// with the card made but closed, both for the same 60 s beside the same bridge. CPU time and
// peak memory from /usr/bin/time -v; resident memory growth from /proc between the tenth and
// the last second.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include <QApplication>
#include <QTimer>

#include "Tolvo_Companion/app/sandboxes/views.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/core/update/area.hpp"
#include "lib/net/client.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace {

using namespace tolvo;
using namespace tolvo::companion;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long rss_kb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// One companion: the card shown or not, for seconds; prints its reads and its resident growth.
int child(int argc, char** argv, bool open, int seconds) {
  QApplication app(argc, argv);
  QtExecutor ex;
  Requests requests(ex);
  companion::testing::FakeHost host(ex);
  Bridge bridge(requests, host.host());
  People people{bridge, host.defaults};
  LidLogin lid_login{bridge};
  ScreenAccess access{bridge};
  UpdateArea updates{bridge};
  ShellContext ctx{bridge, people, lid_login, access, updates, requests, nullptr, host.defaults, host.opener};
  bridge.spawn(bridge.refresh());
  SandboxesCard card(ctx, nullptr);
  card.reader().set_pauses({1s, 1s});
  card.resize(640, 520);
  QTimer ready;
  QObject::connect(&ready, &QTimer::timeout, [&] {
    if (!bridge.state().ready) return bridge.spawn(bridge.refresh());
    ready.stop();
    if (open) card.show();
  });
  ready.start(100);
  long rss0 = 0, rss1 = 0;
  QTimer::singleShot(10000, [&] { rss0 = rss_kb(); });
  QTimer::singleShot(seconds * 1000, [&] {
    rss1 = rss_kb();
    QApplication::quit();
  });
  QApplication::exec();
  std::printf("loaded %d reads %zu rss0 %ld rss1 %ld\n", int(card.model().state().loaded), card.reader().reads(), rss0,
              rss1);
  return card.model().state().loaded == open ? 0 : 1;
}

struct Run {
  double cpu = 0;  // user and system seconds
  long peak_kb = 0, rss0 = 0, rss1 = 0, reads = 0;
  bool ok = false;
};

Run read_run(const proc::Output& out) {
  Run r;
  std::smatch m;
  auto num = [&](const std::string& text, const char* re) {
    return std::regex_search(text, m, std::regex(re)) ? std::stod(m[1]) : 0.0;
  };
  r.cpu = num(out.err, R"(User time \(seconds\): ([0-9.]+))") + num(out.err, R"(System time \(seconds\): ([0-9.]+))");
  r.peak_kb = long(num(out.err, R"(Maximum resident set size \(kbytes\): ([0-9]+))"));
  r.rss0 = long(num(out.out, R"(rss0 ([0-9]+))"));
  r.rss1 = long(num(out.out, R"(rss1 ([0-9]+))"));
  r.reads = long(num(out.out, R"(reads ([0-9]+))"));
  r.ok = out.exit.ok();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--child") return child(argc, argv, std::string(argv[2]) == "open", std::stoi(argv[3]));
  const int seconds = 60;
  tolvo::testing::TempDir home("companion-sandboxes-bench");
  int port = 0;
  ::close(tolvo::testing::bind_loopback(0, &port));
  std::string data = (home.path() / "data").string();
  proc::Spec spec;
  spec.argv = {tolvo::testing::tolvo_binary().string(), "serve", "--addr", "127.0.0.1:" + std::to_string(port)};
  spec.env = {"TOLVO_QUIET=1", "HOME=" + home.path().string(), "TOLVO_DIR=" + data};
  spec.out = spec.err = proc::Stdio::Null;
  auto bridge = proc::Child::start(spec);
  if (!bridge) {
    std::fprintf(stderr, "bench: %s\n", bridge.error().message().c_str());
    return 1;
  }
  net::ClientRequest health;
  health.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  health.timeout = 1s;
  for (auto up = Clock::now() + 30s; Clock::now() < up; std::this_thread::sleep_for(50ms)) {
    auto a = net::fetch(Context::background(), health);
    if (a && a->status == 200) break;
  }
  // Both companions at once, so that they share the machine's load.
  std::optional<Result<proc::Output>> open_out, closed_out;
  auto launch = [&](const char* mode, std::optional<Result<proc::Output>>* into) {
    proc::Spec c;
    c.argv = {"/usr/bin/time", "-v", std::filesystem::read_symlink("/proc/self/exe").string(), "--child", mode,
              std::to_string(seconds)};
    c.env = {"QT_QPA_PLATFORM=offscreen", "TOLVO_TEST_PORT=" + std::to_string(port), "TOLVO_DIR=" + data,
             "HOME=" + home.path().string()};
    return std::thread([c, into] { into->emplace(proc::run(Context::background().with_timeout(600s), c)); });
  };
  auto t1 = launch("open", &open_out);
  auto t2 = launch("closed", &closed_out);
  t1.join();
  t2.join();
  std::ignore = bridge->terminate(3s);
  if (!*open_out || !*closed_out) {
    std::fprintf(stderr, "bench: a companion did not run\n");
    return 1;
  }
  Run open = read_run(**open_out), closed = read_run(**closed_out);
  if (!open.ok || !closed.ok) {
    std::fprintf(stderr, "bench: open: %s%s\nclosed: %s%s\n", (*open_out)->out.c_str(), (*open_out)->err.c_str(),
                 (*closed_out)->out.c_str(), (*closed_out)->err.c_str());
    return 1;
  }
  double extra = (open.cpu - closed.cpu) / seconds * 100.0;
  std::printf("sandboxes card open %d s at a 1 s re-read against tolvo serve: CPU %.2f s, closed %.2f s: %.2f %% of a "
              "core above it (bound 1 %%)\n",
              seconds, open.cpu, closed.cpu, extra);
  std::printf("reads of /companion/sandbox: open card %ld, closed card %ld\n", open.reads, closed.reads);
  std::printf("resident from 10 s to the end: open %+ld kB (bound 1024 kB), closed %+ld kB; peak open %ld kB, "
              "closed %ld kB\n",
              open.rss1 - open.rss0, closed.rss1 - closed.rss0, open.peak_kb, closed.peak_kb);
  return 0;
}
