// The shell's views under a display: the desk window and its cards.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/update/area.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/app/shell/desk.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {
namespace {

QWidget* label_card(const char* text, QWidget* parent) { return new QLabel(text, parent); }

// Registered out of order, as static initialisation across files may run.
const bool second = register_card({20, "second", [](ShellContext&, QWidget* p) { return label_card("two", p); }});
const bool first = register_card({10, "first", [](ShellContext&, QWidget* p) { return label_card("one", p); }});

TEST(Desk, ShowsTheBridgeAndTheCardsInOrder) {
  gui::app();
  ManualExecutor ex;
  Requests requests(ex);
  testing::FakeHost host(ex);
  Bridge bridge(requests, host.host());
  People people(bridge, host.defaults);
  LidLogin lid_login(bridge);
  ScreenAccess access(bridge);
  UpdateArea updates(bridge);
  ShellContext ctx{bridge, people, lid_login, access, updates, requests, QGuiApplication::clipboard(), host.defaults,
                   host.opener};
  DeskWindow desk(ctx);
  EXPECT_EQ(desk.size(), QSize(760, 920));
  EXPECT_EQ(desk.minimumSize(), QSize(640, 780));
  EXPECT_EQ(desk.name_label()->text(), "This Mac");
  EXPECT_EQ(desk.line_label()->text(), "Starting remote control.");
  auto* one = desk.findChild<QWidget*>("card:first");
  auto* two = desk.findChild<QWidget*>("card:second");
  ASSERT_TRUE(one && two);
  desk.show();
  QApplication::processEvents();
  EXPECT_LT(one->mapTo(&desk, QPoint()).y(), two->mapTo(&desk, QPoint()).y());
  gui::save(desk, "desk");
}

}  // namespace
}  // namespace tolvo::companion
