#pragma once
// For the real-window tests of the cards: a bridge link on Qt's loop aimed at a port (the real
// serve or the stand-in), the visible widgets by name, a screenshot checked for width and
// content, and a card's following of the bridge.
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QTest>
#include <filesystem>
#include <string>

#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/update/area.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion::testing {

// The texts of the visible labels named name. Widgets added to a shown window show on a later
// turn of the event loop, so the loop turns first.
inline QStringList texts(QWidget& w, const char* name) {
  QApplication::processEvents();
  QStringList out;
  for (auto* l : w.findChildren<QLabel*>(name))
    if (l->isVisibleTo(&w)) out << l->text();
  return out;
}

template <class T = QPushButton>
T* find(QWidget& w, const char* name) {
  QApplication::processEvents();
  for (auto* c : w.findChildren<T*>(name))
    if (c->isVisibleTo(&w)) return c;
  return nullptr;
}

// A screenshot that shows something, at the width the view was given.
inline void shot(QWidget& w, const std::string& name, int width) {
  QApplication::processEvents();
  auto path = gui::save(w, name);
  QImage img = path.empty() ? w.grab().toImage() : QImage(QString::fromStdString(path.string()));
  ASSERT_FALSE(img.isNull()) << name;
  EXPECT_EQ(img.width(), width) << name;
  QSet<QRgb> colours;
  for (int y = 0; y < img.height() && colours.size() < 3; y += 5)
    for (int x = 0; x < img.width() && colours.size() < 3; x += 5) colours.insert(img.pixel(x, y));
  EXPECT_GE(colours.size(), 3) << name << " looks blank";
}

// A card's context on a bridge link aimed at port, once the bridge is ready (unless told not
// to wait).
struct Shell {
  Shell(int port, const std::filesystem::path& data, bool until_ready = true) {
    gui::app();
    env.set("TOLVO_TEST_PORT", std::to_string(port));
    env.set("TOLVO_DIR", data.string());
    env.set("TZ", "UTC");
    env.set("LC_ALL", "en_US.UTF-8");
    bridge.spawn(bridge.refresh());
    if (until_ready) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return bridge.state().ready; }, 30000));
    }
  }
  tolvo::testing::ScopedEnv env;
  QtExecutor ex;
  Requests requests{ex};
  FakeHost host{ex};
  Bridge bridge{requests, host.host()};
  People people{bridge, host.defaults};
  LidLogin lid_login{bridge};
  ScreenAccess access{bridge};
  UpdateArea updates{bridge};
  ShellContext ctx{bridge, people, lid_login, access, updates, requests, QGuiApplication::clipboard(), host.defaults,
                   host.opener};
};

// Two cards that make(ctx) makes, shown before the bridge is up, one hidden again: once the
// bridge is up and the desk tells both, only the shown one reads what it reads (method_path)
// again, and the same state told again reads nothing.
template <class Make>
void reads_again_once_up(const std::string& method_path, Make make) {
  tolvo::testing::TempDir dir;
  tolvo::testing::write_file(dir.path() / "local.key", "key-1\n");
  FakeBridge fake;
  fake.answer("GET /companion/status", Canned{503, "{}"});
  Shell shell(fake.port(), dir.path(), false);
  auto shown = make(shell.ctx);
  auto hidden = make(shell.ctx);
  shown->show();
  hidden->show();
  ASSERT_TRUE(fake.wait_for(method_path, 2));
  hidden->hide();
  auto settled = [&] {
    EXPECT_TRUE(QTest::qWaitFor([&] { return shell.requests.in_flight() == 0; }, 20000));
    QTest::qWait(200);
    return fake.requests(method_path).size();
  };
  size_t reads = settled();
  shown->bridge_changed();  // still down
  EXPECT_EQ(settled(), reads);

  fake.answer("GET /companion/status", Canned{200, R"({"name":"Studio","on":false})"});
  shell.bridge.spawn(shell.bridge.refresh());
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell.bridge.state().ready; }, 20000));
  shown->bridge_changed();
  hidden->bridge_changed();
  EXPECT_EQ(settled(), reads + 1);
  shown->bridge_changed();
  EXPECT_EQ(settled(), reads + 1);
}

}  // namespace tolvo::companion::testing
