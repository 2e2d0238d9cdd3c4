// The environments card under a display: the desktop app's row and the sidebar picker that
// shows the bridge's side, never the click.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Tolvo_Companion/app/desk/cards.hpp"
#include "Tolvo_Companion/app/desk/desk_testing.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::wait;

class EnvironmentsView : public testing::DeskFixture {
 protected:
  EnvironmentsView() {
    follow_ = bridge_.follow([this] { card_.bridge_changed(); });
    card_.resize(560, 400);
    card_.show();
  }
  ~EnvironmentsView() override { follow_.end(); }
  void status(const std::string& pelk, const std::string& side) {
    fake_.answer("GET /companion/status",
                 Canned{200, json({{"name", "Studio"}, {"on", false}, {"pelk", pelk}, {"sidebar", side}}).dump()});
    size_t n = fake_.requests("GET /companion/status").size();
    bridge_.spawn(bridge_.refresh());
    await("GET /companion/status", n);
  }
  template <class T = QWidget>
  T* find(const char* name) { return card_.findChild<T*>(name); }
  EnvironmentsCard card_{ctx_, nullptr};
};

TEST_F(EnvironmentsView, SidebarFollowsTheBridge) {
  EXPECT_FALSE(find("pelk")->isVisible());  // nothing known: the direct row alone
  // A status read ends before the card applies it: wait for what it shows.
  status("closed", "left");
  ASSERT_TRUE(wait([&] { return find("pelk")->isVisible(); }));
  EXPECT_EQ(find("pelk")->findChildren<QLabel*>().at(1)->text(), "Pelk is closed");
  EXPECT_FALSE(find("sidebar")->isVisible());
  status("up", "right");
  ASSERT_TRUE(wait([&] { return find("sidebar")->isVisible(); }));
  EXPECT_TRUE(find<QPushButton>("right")->isChecked());
  gui::save(card_, "sidebar");

  fake_.answer("POST /companion/sidebar", Canned{500, "{}"});
  QTest::mouseClick(find<QPushButton>("left"), Qt::LeftButton);
  EXPECT_FALSE(find<QPushButton>("left")->isChecked());
  ASSERT_TRUE(fake_.wait_for("POST /companion/sidebar", 1));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/sidebar")[0].body), json({{"position", "left"}}));
  ASSERT_TRUE(wait([&] { return find<QLabel>("note")->text() == "Pelk did not move the sidebar."; }));
  EXPECT_TRUE(find<QPushButton>("right")->isChecked());
}

}  // namespace
}  // namespace tolvo::companion
