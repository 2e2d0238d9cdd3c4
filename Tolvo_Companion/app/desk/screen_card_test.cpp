// The screen card and the sharing bar under a display, against the stand-in bridge (its statuses
// can name watchers and a controller), with a stand-in screen helper printing chosen grants.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include "Tolvo_Companion/app/desk/desk_testing.hpp"
#include "Tolvo_Companion/app/desk/screen_card.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "lib/testing/testing.hpp"
#include "Tolvo_Companion/platform/linux/words.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::wait;

class ScreenView : public testing::DeskFixture {
 protected:
  ScreenView() {
    fake_.answer("GET /local/joins", Canned{200, R"({"pending":[]})"});
    follow_ = bridge_.follow([this] {
      if (card_) card_->bridge_changed();
    });
  }
  ~ScreenView() override { follow_.end(); }
  void make(std::string helper = "") {
    card_ = std::make_unique<ScreenCard>(ctx_, nullptr, helper);
    card_->resize(560, 520);
    card_->show();
  }
  void status(json screen) {
    fake_.answer("GET /companion/status",
                 Canned{200, json{{"name", "Studio"}, {"phones", json::array()}, {"screen", screen}}.dump()});
    size_t n = fake_.requests("GET /companion/status").size();
    bridge_.spawn(bridge_.refresh());
    await("GET /companion/status", n);
    // The screen is applied after the join list is read.
    auto want = CompanionScreen::read(screen);
    ASSERT_TRUE(want);
    ASSERT_TRUE(wait([&] { return access_.state().screen == *want && requests_.in_flight() == 0; }));
    QApplication::processEvents();
  }
  template <class T = QLabel>
  T* find(const char* name) {
    return card_->findChild<T*>(name);
  }
  // No macOS command or pane in any text, and only buttons that act here: OK, Stop and Log.
  void expect_only_working_controls() {
    for (auto* l : card_->findChildren<QLabel*>()) {
      if (!l->isVisibleTo(card_.get())) continue;
      for (const char* mac : {"tccutil", "System Settings", "macOS", "Terminal", "Screen Recording", "Accessibility"})
        EXPECT_FALSE(l->text().contains(mac)) << l->text().toStdString();
    }
    for (auto* b : card_->findChildren<QPushButton*>()) {
      if (!b->isVisibleTo(card_.get())) continue;
      EXPECT_TRUE(b->objectName() == "ok" || b->objectName() == "stop" || b->objectName() == "log")
          << b->objectName().toStdString() << ": " << b->text().toStdString();
    }
  }
  std::unique_ptr<ScreenCard> card_;
};

TEST_F(ScreenView, WithoutAHelperTheSwitchIsOff) {
  make();
  access_.load_access();
  status({{"available", false}, {"on", false}});
  auto* sw = find<QCheckBox>("switch");
  EXPECT_FALSE(sw->isEnabled());
  EXPECT_EQ(sw->toolTip(), "This copy of the companion has no screen helper.");
  EXPECT_EQ(find("status")->text(), "This copy of the companion cannot share the screen.");
  EXPECT_TRUE(find<QWidget>("on_part")->isHidden());
  EXPECT_TRUE(find<QWidget>("access_note")->parentWidget()->isHidden());
  gui::save(*card_, "screen-unavailable");
}

TEST_F(ScreenView, GrantsRowsAndViewers) {
  make();
  access_.load_access();
  status({{"available", true}, {"on", false}});
  EXPECT_EQ(find("status")->text(), "Off. Your iPhone cannot see this screen.");
  EXPECT_TRUE(find<QCheckBox>("switch")->isEnabled());

  // No helper answered: each row says so, and offers nothing to press.
  status({{"available", true}, {"on", true}, {"watching", json::array()}});
  EXPECT_EQ(find("status")->text().toStdString(), xdg::ScreenWords::on);
  for (AccessKind k : kAccessKinds) {
    auto* row = find<QWidget>(("grant_" + std::string(raw(k))).c_str());
    ASSERT_TRUE(row);
    EXPECT_EQ(row->findChild<QLabel*>("verdict")->text().toStdString(), xdg::ScreenWords::missing_verdict);
    EXPECT_EQ(row->findChild<QLabel*>("missing")->text().toStdString(), xdg::ScreenWords::missing(k, {}));
  }
  expect_only_working_controls();
  EXPECT_EQ(find("viewers")->text(), "Nobody is watching.");
  EXPECT_FALSE(find<QPushButton>("stop"));
  EXPECT_TRUE(find<QPushButton>("log"));

  // Turning sharing on asked for the screen; coming back to the app adds no macOS advice.
  access_.app_resigned();
  access_.app_activated();
  QApplication::processEvents();
  EXPECT_FALSE(card_->findChild<QWidget*>("reopen"));
  expect_only_working_controls();

  fake_.answer("POST /companion/screen/stop", Canned{204, ""});
  status({{"available", true}, {"on", true}, {"watching", {"Pixel"}}, {"permissions", {{"screen", true}, {"input", false}}}});
  EXPECT_EQ(find("viewers")->text(), "Pixel is watching.");
  EXPECT_EQ(find<QWidget>("grant_screen")->findChild<QLabel*>("verdict")->text(), "Allowed");
  EXPECT_EQ(find<QWidget>("grant_input")->findChild<QLabel*>("verdict")->text(), "Not allowed for that bridge");
  ASSERT_TRUE(find<QWidget>("grant_input")->findChild<QLabel*>("elsewhere"));
  EXPECT_EQ(find<QWidget>("grant_input")->findChild<QLabel*>("elsewhere")->text().toStdString(),
            xdg::ScreenWords::elsewhere(AccessKind::input));
  expect_only_working_controls();
  gui::save(*card_, "screen-watched");
  QTest::mouseClick(find<QPushButton>("stop"), Qt::LeftButton);
  ASSERT_TRUE(fake_.wait_for("POST /companion/screen/stop", 1));
}

// An ask of an earlier run leaves no command to run and no pane to open here.
TEST_F(ScreenView, AnEarlierRunsAskLeavesNoCommand) {
  AccessStore::write(AccessStore::file(host_.host().support_dir),
                     AccessRecord{CompanionMark{bridge_.bundle(), std::nullopt, std::nullopt},
                                  std::map<std::string, std::string>{{"input", "EARLIER"}}});
  make();
  access_.load_access();
  status({{"available", true}, {"on", true}});
  ASSERT_EQ(access_.state().access.at(AccessKind::input), AccessState::stale);
  auto* input = find<QWidget>("grant_input");
  EXPECT_FALSE(input->findChild<QLabel*>("lines"));
  EXPECT_EQ(input->findChild<QLabel*>("missing")->text().toStdString(), xdg::ScreenWords::missing(AccessKind::input, {}));
  expect_only_working_controls();
  EXPECT_TRUE(host_.opener.opened.empty());
  gui::save(*card_, "screen-stale");
}

TEST_F(ScreenView, TheIdentityNoteUntilOK) {
  host_.defaults.set("pelk.companion", "theme", "dusk");
  make();
  access_.load_access();
  status({{"available", true}, {"on", false}});
  EXPECT_FALSE(find<QWidget>("access_note")->parentWidget()->isHidden());
  EXPECT_EQ(access_.state().access_note,
            xdg::ScreenWords::mark_note({MarkChange::Kind::bundle, "pelk.companion"}, bridge_.bundle()));
  expect_only_working_controls();
  gui::save(*card_, "screen-note");
  QTest::mouseClick(find<QWidget>("access_note")->findChild<QPushButton*>("ok"), Qt::LeftButton);
  EXPECT_EQ(access_.state().access_note, "");
  EXPECT_TRUE(find<QWidget>("access_note")->parentWidget()->isHidden());
  EXPECT_EQ(AccessStore::read(AccessStore::file(host_.host().support_dir)).mark, access_.mark());
}

// The helper's own check decides while sharing is off; a changed answer is judged at once.
TEST_F(ScreenView, TheHelpersCheckOfTheGrants) {
  auto helper = dir_.path() / "tolvo-screen";
  tolvo::testing::write_script(helper, R"(echo '{"displays":[],"input":false,"screen":true}')" "\n");
  make(helper.string());
  access_.load_access();
  ASSERT_TRUE(wait([&] { return access_.state().access.at(AccessKind::screen) == AccessState::allowed; }));
  EXPECT_EQ(access_.state().access.at(AccessKind::input), AccessState::ask);
  EXPECT_TRUE(card_->grants()->allows(AccessKind::screen));
  EXPECT_FALSE(card_->grants()->allows(AccessKind::input));
}

// The built helper on X displays with and without what sharing needs: the rows say what this
// display lacks and what to set, and offer no button.
TEST_F(ScreenView, TheBuiltHelperOnDisplaysWithAndWithoutXTest) {
  REQUIRE_PROGRAMS("Xvfb");
  helper::test::XServer no_xtest({.w = 800, .h = 600, .extra = {"-tst"}});
  helper::test::XServer no_shm({.w = 800, .h = 600, .extra = {"-extension", "MIT-SHM"}});
  ASSERT_TRUE(no_xtest.ok() && no_shm.ok()) << "Xvfb did not start";
  const char* own = std::getenv("DISPLAY");
  ASSERT_TRUE(own && *own);
  struct Case {
    std::string name, display;
    bool screen, input, found;
  } cases[] = {
      {"own", own, true, true, true},
      {"no-xtest", no_xtest.display(), true, false, true},
      {"no-shm", no_shm.display(), false, true, true},
      {"no-display", ":9999", false, false, false},  // no server there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tolvo::testing::ScopedEnv display;
    display.set("DISPLAY", c.display);  // for the helper alone: this app keeps its own
    make(TOLVO_SCREEN_BIN);
    access_.load_access();
    ASSERT_TRUE(wait([&] { return card_->grants()->found().ran && !card_->grants()->reading(); }));
    EXPECT_EQ(card_->grants()->found().display, c.found);
    status({{"available", true}, {"on", true}, {"watching", json::array()}});
    ASSERT_TRUE(wait([&] {
      const auto& a = access_.state().access;
      return a.size() == 2 && (a.at(AccessKind::screen) == AccessState::allowed) == c.screen &&
             (a.at(AccessKind::input) == AccessState::allowed) == c.input;
    }));
    QApplication::processEvents();
    for (auto [k, allowed] : {std::pair{AccessKind::screen, c.screen}, std::pair{AccessKind::input, c.input}}) {
      auto* row = find<QWidget>(("grant_" + std::string(raw(k))).c_str());
      ASSERT_TRUE(row);
      EXPECT_EQ(row->findChild<QLabel*>("verdict")->text().toStdString(),
                allowed ? std::string("Allowed") : std::string(xdg::ScreenWords::missing_verdict));
      auto* missing = row->findChild<QLabel*>("missing");
      ASSERT_EQ(missing != nullptr, !allowed);
      if (missing) {
        EXPECT_EQ(missing->text().toStdString(), xdg::ScreenWords::missing(k, card_->grants()->found()));
      }
    }
    expect_only_working_controls();
    gui::save(*card_, "screen-display-" + c.name);
    card_.reset();
  }
}

TEST_F(ScreenView, SharingBarFollowsTheStatus) {
  make();
  access_.load_access();
  SharingBar* bar = card_->bar();
  status({{"available", true}, {"on", true}, {"watching", {"Pixel"}}});
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->findChild<QLabel*>("text")->text(), "Your screen is shared with Pixel.");
  EXPECT_TRUE(bar->findChild<QLabel*>("detail")->isHidden());
  EXPECT_TRUE(bar->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(bar->windowFlags() & Qt::WindowDoesNotAcceptFocus);
  QRect area = QGuiApplication::primaryScreen()->availableGeometry();
  EXPECT_EQ(bar->geometry().bottom(), area.bottom() - 18);
  EXPECT_LE(std::abs(bar->geometry().center().x() - area.center().x()), 1);
  gui::save(*bar, "sharing-bar-watched");

  status({{"available", true}, {"on", true}, {"watching", {"Pixel"}}, {"control", "Pixel"}, {"phoneFirst", true}});
  EXPECT_EQ(card_->bar(), bar);  // one window, its lines replaced
  ASSERT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->findChild<QLabel*>("text")->text(), "Pixel is controlling this Mac.");
  EXPECT_EQ(bar->findChild<QLabel*>("detail")->text(), "Phone first: this Mac's own mouse and keyboard give way to Pixel.");
  EXPECT_FALSE(bar->findChild<QLabel*>("detail")->isHidden());
  gui::save(*bar, "sharing-bar-control");

  fake_.answer("POST /companion/screen/stop", Canned{204, ""});
  QTest::mouseClick(bar->findChild<QPushButton*>("stop"), Qt::LeftButton);
  ASSERT_TRUE(fake_.wait_for("POST /companion/screen/stop", 1));
  status({{"available", true}, {"on", true}});
  EXPECT_FALSE(bar->isVisible());
}

// The card and the bar in two themes, light and dark, as the desk colours them.
TEST_F(ScreenView, InTwoThemes) {
  AccessStore::write(AccessStore::file(host_.host().support_dir),
                     AccessRecord{CompanionMark{bridge_.bundle(), std::nullopt, std::nullopt},
                                  std::map<std::string, std::string>{{"screen", "EARLIER"}}});
  ThemeStore theme{host_.defaults, "screen.test"};
  use_desk_theme(&theme);
  make();
  access_.load_access();
  status({{"available", true}, {"on", true}, {"watching", {"Pixel", "Tab"}}, {"permissions", {{"input", true}}}});
  for (auto [light, dark] : {std::pair{"tolvo", "tolvo"}, std::pair{"nord", "ember"}}) {
    theme.set_choice(ThemeChoice::of(light, dark));
    for (bool night : {false, true}) {
      theme.set_scheme(night ? Appearance::dark : Appearance::light);
      QApplication::setPalette(palette_of(theme.ink(), night));
      card_->bridge_changed();
      card_->bar()->show_lines(*SharingWords::bar(access_.state().screen), std::nullopt);
      QApplication::processEvents();
      std::string name = std::string(night ? dark : light) + (night ? "-dark" : "-light");
      gui::save(*card_, "screen-" + name);
      gui::save(*card_->bar(), "sharing-bar-" + name);
    }
  }
  EXPECT_EQ(find("viewers")->palette().color(QPalette::WindowText),
            qcolor(theme.ink().resolve(Role::accent, true)));  // watched: the accent
  use_desk_theme(nullptr);
}

}  // namespace
}  // namespace tolvo::companion
