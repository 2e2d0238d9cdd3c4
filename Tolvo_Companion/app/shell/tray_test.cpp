// The tray under a display with a tray host: the icon docks and follows the state, the menu's
// items, the version copy, the desk and feedback stand-ins, and screenshots light and dark.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <thread>

#include "Tolvo_Companion/app/shell/companion.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using testing::Canned;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

bool pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 20s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

std::vector<std::string> item_texts(QMenu& m) {
  std::vector<std::string> out;
  for (auto* a : m.actions()) out.push_back(a->isSeparator() ? "---" : a->text().toStdString());
  return out;
}

class Tray : public ::testing::Test {
 protected:
  bool setup() {
    env_.set("TOLVO_TEST_PORT", std::to_string(fake_.port()));
    env_.set("TOLVO_DIR", (dir_.path() / "data").string());
    env_.set("XDG_CONFIG_HOME", (dir_.path() / "config").string());
    write_file(dir_.path() / "data" / "local.key", "k\n");
    write_file(dir_.path() / "app" / "Info.plist",
               "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
               "<key>CFBundleShortVersionString</key><string>1.4</string>"
               "<key>CFBundleVersion</key><string>52</string></dict></plist>");
    fake_.answer("GET /healthz", Canned{.status = 200});
    fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"name":"Desk","line":"Reachable on Wi-Fi."})"});
    return true;
  }
  void refresh() {
    companion_.bridge().spawn(companion_.bridge().refresh());
    ASSERT_TRUE(pump_until([&] { return requests_.in_flight() == 0; }));
    pump_until([] { return false; }, 50ms);
  }

  bool app_ = (gui::app(), true);  // before anything of Qt's
  TempDir dir_;
  ScopedEnv env_;
  testing::FakeBridge fake_;
  bool setup_ = setup();  // the folders and answers the companion finds when it is made
  QtExecutor ex_;
  Requests requests_{ex_};
  testing::FakeHost host_{ex_, (dir_.path() / "support").string(), (dir_.path() / "app").string()};
  Companion companion_{requests_, host_.host(), QGuiApplication::clipboard(), (dir_.path() / "app").string()};
};

TEST_F(Tray, TheIconDocksAndIsARingThenADiscThenAnEye) {
  ASSERT_TRUE(pump_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); })) << "no tray host";
  ASSERT_TRUE(pump_until([&] { return companion_.tray().geometry().width() > 0; })) << "the icon did not dock";

  const InkSet& ink = companion_.theme().ink();
  const bool dark = companion_.dark();
  auto at = [&](const QPixmap& pm, double fx, double fy) {
    return pm.toImage().pixelColor(int(pm.width() * fx), int(pm.height() * fy));
  };
  auto accent = qcolor(ink.resolve(Role::accent, dark)), dim = qcolor(ink.resolve(Role::dim, dark));
  const int size = 44;

  EXPECT_EQ(companion_.icon(), (IconLook{IconShape::ring, Role::dim}));
  QPixmap ring = draw_icon(companion_.icon(), ink, dark, size);
  EXPECT_EQ(at(ring, 0.5, 0.5).alpha(), 0);
  EXPECT_EQ(at(ring, 0.5, 0.17).rgb(), dim.rgb());

  fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"on":true})"});
  refresh();
  EXPECT_EQ(companion_.icon(), (IconLook{IconShape::disc, Role::accent}));
  QPixmap disc = draw_icon(companion_.icon(), ink, dark, size);
  EXPECT_EQ(at(disc, 0.5, 0.5).rgb(), accent.rgb());
  EXPECT_EQ(at(disc, 0.72, 0.5).rgb(), accent.rgb());

  fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"on":true,"screen":{"watching":["Ana"]}})"});
  refresh();
  EXPECT_EQ(companion_.icon(), (IconLook{IconShape::eye, Role::accent}));
  QPixmap eye = draw_icon(companion_.icon(), ink, dark, size);
  EXPECT_EQ(at(eye, 0.5, 0.5).rgb(), accent.rgb());  // the pupil
  EXPECT_EQ(at(eye, 0.72, 0.5).alpha(), 0);          // the white of the eye, cut out
  EXPECT_EQ(at(eye, 0.5, 0.2).rgb(), accent.rgb());  // the disc above it
  QLabel shots;
  shots.setPixmap(eye);
  gui::save(shots, "icon-eye");
}

TEST_F(Tray, MenuItemsJoinsAndTheVersionCopy) {
  auto plain = item_texts(companion_.menu());
  EXPECT_EQ(plain, (std::vector<std::string>{"Remote control is off", "Sleep when the lid closes", "Open Tolvo Companion",
                                             "Check for updates", "Send feedback…", "Tolvo Companion 1.4 (52)", "---",
                                             "Quit Tolvo Companion"}));

  // A join whose name is only spaces.
  companion_.people().read_joins = [](std::string_view body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    People::JoinLists lists;
    for (const auto& r : j["joins"]) {
      JoinRequest req;
      req.id = r["id"];
      req.name = r["name"];
      lists.pending.push_back(req);
    }
    return std::optional<People::JoinLists>(lists);
  };
  fake_.answer("GET /local/joins", Canned{.status = 200, .body = R"({"joins":[{"id":"j1","name":"  "}]})"});
  refresh();
  auto with_join = item_texts(companion_.menu());
  ASSERT_GE(with_join.size(), 4u);
  EXPECT_EQ(with_join[2], "Someone wants to join…");
  EXPECT_EQ(with_join[3], "---");

  QGuiApplication::clipboard()->setText("before");
  companion_.press(MenuAction::copy_version);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Tolvo Companion 1.4 (52)");

  // The lid item shows the state and flips it.
  companion_.press(MenuAction::lid);
  EXPECT_TRUE(companion_.lid_login().state().lid_on);
  EXPECT_EQ(item_texts(companion_.menu())[1], "Stay on when closed");
}

TEST_F(Tray, DeskAndFeedbackStandInsThenQuitReleases) {
  companion_.press(MenuAction::open_desk);
  DeskWindow* desk = companion_.desk();
  ASSERT_NE(desk, nullptr);
  EXPECT_TRUE(desk->isVisible());
  EXPECT_TRUE(desk->testAttribute(Qt::WA_ShowWithoutActivating));
  EXPECT_EQ(desk->size(), QSize(760, 920));
  EXPECT_EQ(desk->minimumSize(), QSize(640, 780));
  // Showing it started the link: the bridge is found and its status shown.
  ASSERT_TRUE(pump_until([&] { return desk->line_label()->text() == "Reachable on Wi-Fi."; }));
  EXPECT_EQ(desk->name_label()->text(), "Desk");
  companion_.show_desk();  // again: no second poll
  EXPECT_EQ(companion_.desk(), desk);

  companion_.theme().set_scheme(Appearance::light);
  pump_until([] { return false; }, 100ms);
  EXPECT_FALSE(companion_.dark());
  EXPECT_EQ(desk->palette().color(QPalette::Window), qcolor(companion_.theme().ink().resolve(Role::bg, false)));
  gui::save(*desk, "desk-light");
  gui::save(companion_.menu(), "menu-light");
  companion_.theme().set_scheme(Appearance::dark);
  pump_until([] { return false; }, 100ms);
  EXPECT_TRUE(companion_.dark());
  EXPECT_EQ(desk->palette().color(QPalette::Window), qcolor(companion_.theme().ink().resolve(Role::bg, true)));
  gui::save(*desk, "desk-dark");
  gui::save(companion_.menu(), "menu-dark");

  companion_.press(MenuAction::feedback);
  ASSERT_NE(companion_.feedback(), nullptr);
  EXPECT_TRUE(companion_.feedback()->isVisible());
  EXPECT_EQ(companion_.feedback()->windowTitle(), "Send feedback");

  companion_.lid_login().set_lid(true);
  ASSERT_TRUE(companion_.lid_login().lid_held());
  int releases = host_.lid.releases;
  companion_.before_quit();
  companion_.before_quit();
  EXPECT_FALSE(companion_.lid_login().lid_held());
  EXPECT_TRUE(companion_.bridge().stopped());
  EXPECT_EQ(host_.lid.releases, releases + 2);  // the hold, then the lid's own release
}

}  // namespace
}  // namespace tolvo::companion
