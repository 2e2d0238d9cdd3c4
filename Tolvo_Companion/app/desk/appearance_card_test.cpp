// The appearance card: tiles, their buttons and accessibility, the scheme and the grid.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QTest>

#include "Tolvo_Companion/app/desk/appearance_card.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {
namespace {

class Appearance_ : public ::testing::Test {
 protected:
  Appearance_() {
    gui::app();
    card_.resize(560, 900);
    card_.show();
    QApplication::processEvents();
  }
  ThemeTileView* tile(const std::string& id) { return card_.findChild<ThemeTileView*>(QString::fromStdString("theme:" + id)); }
  void choose(const char* light, const char* dark) {
    store_.set_choice(ThemeChoice::of(std::string(light), std::string(dark)));
    card_.refresh();
  }
  MemoryDefaults defaults_;
  ThemeStore store_{defaults_, "desk.appearance"};
  AppearanceCard card_{nullptr, store_};
};

TEST_F(Appearance_, TilesShowTheChoice) {
  choose("nord", "ember");
  struct Case {
    const char* id;
    bool light, dark;
    const char* value;
  } cases[] = {{"nord", true, false, "In use for light"}, {"ember", false, true, "In use for dark"},
               {"tolvo", false, false, ""}};
  for (const auto& c : cases) {
    auto* t = tile(c.id);
    ASSERT_TRUE(t) << c.id;
    EXPECT_EQ(t->light()->isChecked(), c.light) << c.id;
    EXPECT_EQ(t->dark()->isChecked(), c.dark) << c.id;
    EXPECT_EQ(t->tile().outline(), c.light || c.dark ? 2 : 1) << c.id;
    auto* a = QAccessible::queryAccessibleInterface(t);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->text(QAccessible::Value).toStdString(), c.value);
    EXPECT_EQ(a->state().selected, c.light || c.dark);
  }
  // The outline is drawn in the accent when in use: a pixel of the left edge, half way down.
  QColor accent = qcolor(store_.ink().resolve(Role::accent, dark_for(store_.scheme())));
  EXPECT_EQ(tile("nord")->grab().toImage().pixelColor(0, 42), accent);
  gui::save(card_, "themes-light");

  QTest::mouseClick(tile("github")->dark(), Qt::LeftButton);
  EXPECT_EQ(store_.choice(), ThemeChoice::of(std::string("nord"), std::string("github")));
  QTest::mouseClick(tile("grove"), Qt::LeftButton, {}, QPoint(20, 40));
  EXPECT_EQ(store_.choice(), ThemeChoice::both("grove"));
  auto* a = QAccessible::queryAccessibleInterface(tile("nord"));
  a->actionInterface()->doAction("Use for dark only");
  EXPECT_EQ(store_.choice(), ThemeChoice::of(std::string("grove"), std::string("nord")));
}

TEST_F(Appearance_, SchemeAndGrid) {
  QTest::mouseClick(card_.scheme(Appearance::dark), Qt::LeftButton);
  EXPECT_EQ(store_.scheme(), Appearance::dark);
  EXPECT_EQ(defaults_.get("desk.appearance", AppearanceKind::key), nlohmann::json("dark"));
  card_.refresh();
  gui::save(card_, "themes-dark");
  EXPECT_EQ(card_.columns(), desk::tile_columns(card_.width()));
  struct Case {
    int width, columns;
  } cases[] = {{100, 1}, {277, 1}, {278, 2}, {560, 3}, {569, 3}, {570, 4}};
  for (const auto& c : cases) EXPECT_EQ(desk::tile_columns(c.width), c.columns) << c.width;
}

}  // namespace
}  // namespace tolvo::companion
