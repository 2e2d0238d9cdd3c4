// What the desk window costs: building the whole desk, and applying a status change (20
// phones, 3 owner notices, every card shown) with a repaint, median over 200 changes; the
// shell's bare desk, which shows only the name and status line, is the reference.
#include <algorithm>
#include <cstdio>

#include <QApplication>

#include "Tolvo_Companion/app/desk/desk_view.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/core/update/area.hpp"
#include "lib/testing/testing.hpp"

namespace {

using namespace tolvo;
using namespace tolvo::companion;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string status(int i) {
  json phones = json::array();
  for (int p = 0; p < 20; ++p)
    phones.push_back({{"id", "p" + std::to_string(p)}, {"name", "Phone " + std::to_string(p)},
                      {"role", p < 3 ? "owner" : p % 4 == 0 ? "guest" : "member"},
                      {"ownerSince", "2026-12-0" + std::to_string(p % 3 + 1) + "T10:00:00Z"}});
  // Every other status renames one phone: the list changes and its rows are built again.
  if (i % 2) phones[5]["name"] = "Renamed " + std::to_string(i);
  return json({{"name", "Studio"}, {"on", i % 2 == 1}, {"line", "Status " + std::to_string(i)}, {"phones", phones}})
      .dump();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  tolvo::testing::ScopedEnv env;
  tolvo::testing::TempDir dir;
  tolvo::testing::write_file(dir.path() / "data" / "local.key", "key\n");
  companion::testing::FakeBridge fake;
  env.set("TOLVO_TEST_PORT", std::to_string(fake.port()));
  env.set("TOLVO_DIR", (dir.path() / "data").string());
  fake.answer("GET /healthz", {200, "ok"});
  QtExecutor ex;
  Requests requests(ex);
  companion::testing::FakeHost host(ex);
  Bridge bridge(requests, host.host());
  ThemeStore theme(host.defaults, "bench");
  People people{bridge, host.defaults};
  LidLogin lid_login{bridge};
  ScreenAccess access{bridge};
  UpdateArea updates{bridge};
  ShellContext ctx{bridge, people, lid_login, access, updates, requests, nullptr, host.defaults, host.opener};

  std::vector<double> build;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    DeskView d(ctx, theme, "Version 1");
    d.resize(760, 920);
    d.show();
    d.repaint();
    build.push_back(ms(Clock::now() - t0));
  }

  std::vector<double> updating;
  auto measure = [&](DeskWindow& d) {
    updating.clear();
    std::vector<double> took;
    auto follow = bridge.follow([&] {
      auto t0 = Clock::now();
      d.update_from_bridge();
      auto t1 = Clock::now();
      d.repaint();
      took.push_back(ms(Clock::now() - t0));
      updating.push_back(ms(t1 - t0));
    });
    for (int i = 0; i < 200; ++i) {
      fake.answer("GET /companion/status", {200, status(i)});
      size_t before = fake.requests("GET /companion/status").size();
      bridge.spawn(bridge.refresh());
      while (fake.requests("GET /companion/status").size() == before || requests.in_flight() > 0)
        QApplication::processEvents(QEventLoop::AllEvents, 5);
      QApplication::processEvents();
    }
    follow.end();
    return median(took);
  };
  DeskView desk(ctx, theme, "Version 1");
  desk.resize(760, 920);
  desk.show();
  double full = measure(desk);
  double full_update = median(updating);
  DeskWindow bare(ctx);
  bare.resize(760, 920);
  bare.show();
  double reference = measure(bare);
  std::printf("desk build (20 builds): median %.2f ms (bound 150 ms)\n", median(build));
  std::printf("status change and repaint (200 changes, 20 phones): desk median %.2f ms (bound 16 ms), "
              "of which applying %.2f ms; bare desk %.2f ms\n",
              full, full_update, reference);
  return 0;
}
