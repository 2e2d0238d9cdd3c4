// The remote desktops card and its add sheet in a real window: against the real `tolvo serve`
// with TigerVNC's Xvnc and the real screen helper for a VNC desktop tested, added, listed and
// removed; and against the stand-in bridge for an RDP server's certificate, which needs a
// server this computer does not have.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QLineEdit>

#include "Tolvo_Companion/app/remotes/views.hpp"
#include "Tolvo_Companion/app/sandboxes/window_testing.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using testing::Canned;
using testing::find;
using testing::Shell;
using testing::shot;
using testing::texts;

void type(QLineEdit* e, const QString& text) {
  ASSERT_TRUE(e);
  e->selectAll();
  QTest::keyClicks(e, text);
}

TEST(RemotesCardWindow, AVncDesktopTestedAddedAndRemoved) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  REQUIRE_PROGRAMS("Xvnc", "vncpasswd");
  if (!std::filesystem::exists(tolvo::testing::tolvo_binary("tolvo-screen"))) {
    if (helper::test::in_ci()) FAIL() << "the screen helper tolvo-screen is not built";
    GTEST_SKIP() << "the screen helper tolvo-screen is not built";
  }
  tolvo::testing::TempDir dir("tolvo-vnc");
  auto made = proc::run(Context::background().with_timeout(10s), {.argv = {"vncpasswd", "-f"}}, "secret\n");
  ASSERT_TRUE(made && made->exit.ok());
  tolvo::testing::write_file(dir.path() / "passwd", made->out, std::filesystem::perms(0600));
  int port = 0;
  ::close(tolvo::testing::listen_loopback(0, &port));
  helper::test::XServer vnc({.w = 640, .h = 480, .vnc = true, .rfb_port = port,
                             .passwd_file = (dir.path() / "passwd").string()});
  ASSERT_TRUE(vnc.ok());
  // No helper setting: the bridge finds the screen helper built beside it.
  auto started = test::Bridge::start({.env = {"TZ=UTC"}});
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  Shell shell(b.port(), b.dir());

  RemotesCard card(shell.ctx, nullptr);
  card.resize(640, 420);
  card.show();
  EXPECT_EQ(texts(card, "title"), QStringList{"Remote desktops"});
  EXPECT_FALSE(find<QWidget>(card, "rows")) << "no list part while there is none";
  shot(card, "remotes-card-empty", 640);

  card.open_add();
  AddRemoteSheet* sheet = card.sheet();
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  EXPECT_FALSE(find(*sheet, "test")->isEnabled());
  EXPECT_FALSE(find<QLineEdit>(*sheet, "user")) << "VNC has no user row";
  type(find<QLineEdit>(*sheet, "name"), "Lab");
  type(find<QLineEdit>(*sheet, "host"), "127.0.0.1");
  type(find<QLineEdit>(*sheet, "port"), QString::number(port));
  type(find<QLineEdit>(*sheet, "password"), "secret");
  ASSERT_TRUE(find(*sheet, "test")->isEnabled());
  EXPECT_FALSE(find(*sheet, "add")->isEnabled());
  QTest::mouseClick(find(*sheet, "test"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card.remotes().state().busy; }, 60000));
  // Xvnc names its desktop after its user and host.
  auto reached = texts(*sheet, "reached");
  ASSERT_EQ(reached.size(), 1) << card.remotes().state().note;
  EXPECT_TRUE(reached[0].startsWith("Reached ")) << reached[0].toStdString();
  EXPECT_TRUE(reached[0].endsWith(", 640\u00d7480, signed in with its password.")) << reached[0].toStdString();
  ASSERT_TRUE(find(*sheet, "add")->isEnabled());
  shot(*sheet, "add-sheet-tested", AddRemoteSheet::kWidth);

  // A wrong password: the bridge's own sentence, and no Add.
  type(find<QLineEdit>(*sheet, "password"), "wrong");
  QTest::mouseClick(find(*sheet, "test"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card.remotes().state().busy; }, 60000));
  EXPECT_EQ(texts(*sheet, "reached"), QStringList{});
  EXPECT_EQ(texts(*sheet, "note").size(), 1);
  EXPECT_FALSE(find(*sheet, "add")->isEnabled());
  type(find<QLineEdit>(*sheet, "password"), "secret");
  QTest::mouseClick(find(*sheet, "test"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card.remotes().state().busy; }, 60000));

  // Return presses Add; the sheet closes once the list was read again.
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr; }, 30000));
  ASSERT_EQ(card.remotes().state().list.size(), 1u);
  EXPECT_EQ(texts(card, "name"), QStringList{"Lab"});
  EXPECT_EQ(texts(card, "line"), QStringList{QString::fromStdString("VNC \u00b7 127.0.0.1:" + std::to_string(port))});
  EXPECT_EQ(card.remotes().state().list[0].secret, true) << "its password went to the keychain";
  shot(card, "remotes-card", 640);

  // Remove asks first; Return is its Cancel and removes nothing.
  QTest::mouseClick(find(card, "remove"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.alert() != nullptr; }, 5000));
  EXPECT_EQ(card.alert()->text(), "Remove this remote desktop?");
  QTest::keyClick(card.alert(), Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.alert() == nullptr; }, 5000));
  QTest::qWait(200);
  EXPECT_EQ(card.remotes().state().list.size(), 1u);
  QTest::mouseClick(find(card, "remove"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.alert() != nullptr; }, 5000));
  QTest::mouseClick(card.alert()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.remotes().state().list.empty() && !card.remotes().state().busy; }, 30000));
  auto left = b.get("/companion/remotes", b.local_headers());
  ASSERT_TRUE(left);
  EXPECT_EQ(nlohmann::json::parse(left->body), nlohmann::json::parse(R"({"remotes":[]})"));
}

class RdpSheet : public ::testing::Test {
 protected:
  RdpSheet() {
    fake_.answer("GET /healthz", Canned{200, "ok"});
    fake_.answer("GET /companion/status", Canned{200, R"({"name":"Studio","on":false})"});
    fake_.answer("GET /companion/remotes", Canned{200, R"({"remotes":[]})"});
    tolvo::testing::write_file(dir_.path() / "local.key", "key-1\n");
  }
  void SetUp() override { shell_ = std::make_unique<Shell>(fake_.port(), dir_.path()); }
  tolvo::testing::TempDir dir_;
  testing::FakeBridge fake_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(RdpSheet, TrustTheCertificateThenAdd) {
  const std::string fp =
      "3f:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee";
  fake_.answer("POST /companion/remotes/test",
               {Canned{200, R"({"ok":true,"fingerprint":")" + fp + R"(","confirm":true})"},
                Canned{200, R"({"ok":true,"fingerprint":")" + fp + R"("})", 200ms}});
  RemotesCard card(shell_->ctx, nullptr);
  card.show();
  card.open_add();
  AddRemoteSheet* sheet = card.sheet();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  QTest::mouseClick(find(*sheet, "protocol:rdp"), Qt::LeftButton);
  EXPECT_TRUE(find(*sheet, "protocol:rdp")->isChecked());
  EXPECT_FALSE(find(*sheet, "protocol:vnc")->isChecked());
  ASSERT_TRUE(find<QLineEdit>(*sheet, "user"));
  EXPECT_EQ(find<QLineEdit>(*sheet, "port")->placeholderText(), "3389");
  EXPECT_EQ(find<QLineEdit>(*sheet, "port")->toolTip(), "Empty uses 3389, the usual port for RDP.");
  type(find<QLineEdit>(*sheet, "host"), "office-pc.local");
  EXPECT_FALSE(find(*sheet, "test")->isEnabled()) << "RDP needs a user";
  type(find<QLineEdit>(*sheet, "user"), "anna");
  type(find<QLineEdit>(*sheet, "password"), "pw");
  QTest::mouseClick(find(*sheet, "test"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return find(*sheet, "trust") != nullptr; }, 20000));
  EXPECT_EQ(texts(*sheet, "check"), QStringList{"Check the server's certificate:"});
  EXPECT_EQ(texts(*sheet, "fingerprint"), QStringList{QString::fromStdString(fp)});
  EXPECT_FALSE(find(*sheet, "add")->isEnabled());
  EXPECT_EQ(find(*sheet, "add")->toolTip(), "Test it first, and for RDP trust its certificate.");
  shot(*sheet, "add-sheet-certificate", AddRemoteSheet::kWidth);

  QTest::mouseClick(find(*sheet, "trust"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !texts(*sheet, "reached").isEmpty(); }, 20000));
  EXPECT_EQ(texts(*sheet, "reached"), QStringList{"Reached it, with the certificate you trusted."});
  auto second = nlohmann::json::parse(fake_.requests("POST /companion/remotes/test").at(1).body);
  EXPECT_EQ(second["fingerprint"], fp);
  ASSERT_TRUE(find(*sheet, "add")->isEnabled());

  // Editing the host clears the trust; the password is cleared when the sheet closes.
  QTest::keyClicks(find<QLineEdit>(*sheet, "host"), "x");
  EXPECT_FALSE(find(*sheet, "add")->isEnabled());
  EXPECT_EQ(sheet->logic().form().fingerprint, "");
  EXPECT_EQ(texts(*sheet, "check"), QStringList{});
  QTest::keyClick(sheet, Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr; }, 5000));
  EXPECT_TRUE(fake_.requests("POST /companion/remotes/add").empty());
}

// Shown before the bridge is up, the card reads once it is, as the desk tells it; a new sheet
// starts from no note and no answer, whatever the last one left.
TEST(RemotesCardBridge, ReadsOnceTheBridgeIsUp) {
  tolvo::testing::TempDir dir;
  tolvo::testing::write_file(dir.path() / "local.key", "key-1\n");
  testing::FakeBridge fake;
  fake.answer("GET /companion/status", Canned{503, "{}"});
  fake.answer("GET /companion/remotes",
              Canned{200, R"({"remotes":[{"id":"a1","name":"Lab","protocol":"vnc","host":"h","port":5900}]})"});
  Shell shell(fake.port(), dir.path(), false);
  ASSERT_TRUE(fake.wait_for("GET /companion/status", 1));
  RemotesCard card(shell.ctx, nullptr);
  card.show();
  QTest::qWait(300);
  EXPECT_TRUE(fake.requests("GET /companion/remotes").empty());
  EXPECT_FALSE(shell.bridge.state().ready);
  fake.answer("GET /companion/status", Canned{200, R"({"name":"Studio","on":false})"});
  shell.bridge.spawn(shell.bridge.refresh());
  ASSERT_TRUE(QTest::qWaitFor([&] { return shell.bridge.state().ready; }, 20000));
  card.bridge_changed();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.remotes().state().list.size() == 1; }, 20000));
  EXPECT_EQ(texts(card, "line"), QStringList{"VNC \u00b7 h"});

  fake.answer("POST /companion/remotes/test", Canned{200, R"({"ok":false})"});
  card.open_add();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(card.sheet()));
  type(find<QLineEdit>(*card.sheet(), "host"), "h");
  QTest::mouseClick(find(*card.sheet(), "test"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !texts(*card.sheet(), "note").isEmpty(); }, 20000));
  EXPECT_EQ(texts(*card.sheet(), "note"), QStringList{"It could not be reached."});
  QTest::mouseClick(find(*card.sheet(), "close"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr; }, 5000));
  card.open_add();
  EXPECT_EQ(card.remotes().state().note, "");
  EXPECT_FALSE(card.remotes().state().found);
  EXPECT_EQ(texts(*card.sheet(), "note"), QStringList{});
  EXPECT_EQ(card.sheet()->logic().form(), RemoteForm{});
}

}  // namespace
}  // namespace tolvo::companion
