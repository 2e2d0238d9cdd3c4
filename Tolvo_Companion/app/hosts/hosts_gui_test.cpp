// The computers card in a real window against the real `tolvo serve` and a real sshd: the card
// with one added computer and its Docker row, the add sheet at the trust step, the sign-in sheet
// waiting for a code; texts read from the widgets and screenshots saved.
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/update/area.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/app/hosts/views.hpp"
#include "Tolvo_Companion/app/sandboxes/window_testing.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "internal/hosts/sshd_testing.hpp"
#include "lib/testing/stand_ins.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

QStringList texts(QWidget& w, const char* name) {
  QStringList out;
  for (auto* l : w.findChildren<QLabel*>(name)) out << l->text();
  return out;
}

struct NoKey : KeyChooser {
  std::optional<std::string> choose(QWidget*) override { return std::nullopt; }
};

TEST(ComputersCardWindow, ACardTheTrustStepAndASignInWaitingForACode) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  TOLVO_NEED_SSHD_PASSWORDS();  // signs in through the sheet with a password
  gui::app();
  tolvo::testing::ScopedEnv env;
  env.set("TZ", "UTC");
  env.set("LC_ALL", "en_US.UTF-8");
  tolvo::testing::FakePrograms bin{"tolvo-remote-bin"};
  fs::permissions(bin.dir(), fs::perms(0755));
  bin.add("docker", "exit 1\n");
  bin.add("systemctl", "exit 1\n");
  bin.add("loginctl", "exit 1\n");
  bin.add("crontab", "f=\"$HOME/crontab.txt\"\nif [ \"$1\" = -l ]; then cat \"$f\" 2>/dev/null; else cat > \"$f\"; fi\n");
  tolvo::testing::claude_stand_in(bin);
  int remote_port = 0;
  ::close(tolvo::testing::bind_loopback(0, &remote_port));
  hosts::testing_sshd::Sshd sshd(bin.dir().string(), "TOLVO_ADDR=127.0.0.1:" + std::to_string(remote_port));
  ASSERT_EQ(sshd.why(), "");
  struct EndBridge {
    fs::path home;
    ~EndBridge() {
      const std::string t(str::trim(tolvo::testing::read_file(home / ".config/tolvo/bridge.pid")));
      if (int p = t.empty() ? 0 : std::atoi(t.c_str()); p > 0 && tolvo::testing::process_alive(p)) ::kill(p, SIGKILL);
    }
  } end_bridge{sshd.home()};
  auto started = test::Bridge::start({.env = {"TZ=UTC"}});
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  env.set("TOLVO_TEST_PORT", std::to_string(b.port()));
  env.set("TOLVO_DIR", b.dir().string());

  // One computer added through the bridge's own routes.
  json spec = {{"name", "Lab box"}, {"address", "127.0.0.1"}, {"port", sshd.port()}, {"user", sshd.user()},
               {"auth", "password"}, {"secret", sshd.password()}};
  auto tested = b.call("POST", "/companion/hosts/test", spec.dump(), b.local_headers(), 0, std::chrono::seconds(90));
  ASSERT_TRUE(tested && tested->status == 200) << (tested ? tested->body : tested.error().message());
  spec["fingerprint"] = json::parse(tested->body)["fingerprint"];
  auto added = b.call("POST", "/companion/hosts/add", spec.dump(), b.local_headers(), 0, std::chrono::seconds(300));
  ASSERT_TRUE(added && added->status == 200) << (added ? added->body : added.error().message());

  QtExecutor ex;
  Requests requests(ex);
  testing::FakeHost host(ex);
  Bridge bridge(requests, host.host());
  People people(bridge, host.defaults);
  LidLogin lid_login(bridge);
  ScreenAccess access(bridge);
  UpdateArea updates(bridge);
  ShellContext ctx{bridge, people, lid_login, access, updates, requests, QGuiApplication::clipboard(), host.defaults,
                   host.opener};
  NoKey no_key;
  HostsCard card(ctx, nullptr, &no_key);
  card.resize(HostsCard::kWidth, 700);
  card.show();
  // The opening checks: the list, then a check of the computer (its Docker word reads "stopped").
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto& s = card.model().state();
    return s.hosts.size() == 1 && s.host_note.empty() && !texts(card, "dockerLine").isEmpty();
  }, 60000));
  EXPECT_EQ(texts(card, "title"), QStringList{"Other computers"});
  EXPECT_EQ(texts(card, "hostName"), QStringList{"Lab box"});
  EXPECT_EQ(texts(card, "hostLine").front().toStdString(),
            sshd.user() + "@127.0.0.1:" + std::to_string(sshd.port()) + " \u00b7 Linux " + *card.model().state().hosts[0].arch);
  EXPECT_EQ(texts(card, "dockerLine").front().toStdString(),
            "Docker is installed there, but its engine isn't running. Set up Docker starts it, or run sudo systemctl "
            "start docker there.");
  auto* set_up = card.findChild<QPushButton*>("row:docker");
  ASSERT_TRUE(set_up);
  EXPECT_EQ(set_up->text(), "Set up Docker");
  EXPECT_TRUE(card.findChild<QPushButton*>("row:check"));
  for (const char* a : {"action:agents", "action:accounts", "action:signin"}) EXPECT_TRUE(card.findChild<QPushButton*>(a)) << a;
  EXPECT_FALSE(card.findChild<QPushButton*>("action:update"));  // the same bridge: not older
  EXPECT_EQ(gui::shot(card, "computers-card", HostsCard::kWidth), "");

  // The add sheet at the trust step: the same computer's key, not yet trusted by a new test.
  card.open_add();
  auto* add = dynamic_cast<AddComputerSheetView*>(card.sheet());
  ASSERT_TRUE(add);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(add));
  auto* address = add->findChild<QLineEdit*>("host");
  ASSERT_TRUE(address);
  QTest::keyClicks(address, "localhost");
  add->flow().set_port(std::to_string(sshd.port()));
  add->flow().form.user = sshd.user();
  add->rebuild();
  auto* test_button = add->findChild<QPushButton*>("test");
  ASSERT_TRUE(test_button && test_button->isEnabled());
  QTest::mouseClick(test_button, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !texts(*add, "trustQuestion").isEmpty(); }, 90000)) << card.model().state().note;
  EXPECT_EQ(texts(*add, "fingerprint"), QStringList{QString::fromStdString(sshd.fingerprint())});
  auto* trust = add->findChild<QPushButton*>("trust");
  ASSERT_TRUE(trust);
  EXPECT_TRUE(trust->isEnabled());
  EXPECT_FALSE(add->findChild<QPushButton*>("add")->isEnabled());
  EXPECT_EQ(gui::shot(*add, "add-sheet-trust", AddComputer::kWidth), "");
  add->reject();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr; }, 5000));

  // The sign-in sheet: Claude's stand-in waits for the page's code.
  card.open_sign_in(card.model().state().hosts[0]);
  auto* signin = dynamic_cast<HostSignInSheetView*>(card.sheet());
  ASSERT_TRUE(signin);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(signin));
  ASSERT_TRUE(QTest::qWaitFor([&] { return signin->findChild<QWidget*>("tool:claude") != nullptr; }, 90000))
      << card.model().state().note;
  auto* row = signin->findChild<QWidget*>("tool:claude");
  auto* go = row->findChild<QPushButton*>("signIn");
  ASSERT_TRUE(go);
  QTest::mouseClick(go, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return signin->findChild<QLineEdit*>("pasted") != nullptr; }, 120000))
      << signin->run().step.text;
  EXPECT_EQ(texts(*signin, "pageHost"), QStringList{"claude.ai"});
  EXPECT_EQ(texts(*signin, "signInSteps"),
            QStringList{"Open the page and sign in. When it shows a code, copy it and paste it below."});
  EXPECT_EQ(signin->findChild<QPushButton*>("close")->text(), "Stop and close");
  EXPECT_FALSE(signin->findChild<QPushButton*>("sendCode")->isEnabled());
  ASSERT_EQ(host.opener.opened.size(), 1u);
  EXPECT_TRUE(host.opener.opened[0].starts_with("https://claude.ai/oauth/authorize"));
  EXPECT_EQ(gui::shot(*signin, "signin-sheet-waiting", HostSignInRun::kWidth), "");
  signin->reject();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr; }, 5000));

  // A one-time code goes on the clipboard marked as a secret.
  ClipboardPasteboard paste(QGuiApplication::clipboard());
  paste.put_secret("AB-12");
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text(), "AB-12");
  EXPECT_EQ(data->data("x-kde-passwordManagerHint"), QByteArray("secret"));
}

// The add sheet's first user is the account the companion runs as: USER and LOGNAME stand in
// for a session's login name that differs from it (a companion under su).
TEST(ComputersCardWindow, AddSheetStartsWithTheEffectiveUser) {
  gui::app();
  tolvo::testing::ScopedEnv env;
  env.set("USER", "someone-else");
  env.set("LOGNAME", "someone-else");
  int closed = 0;
  ::close(tolvo::testing::bind_loopback(0, &closed));
  env.set("TOLVO_TEST_PORT", std::to_string(closed));  // no bridge: the sheet alone
  struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_TRUE(me && me->pw_name);
  ASSERT_NE(std::string(me->pw_name), "someone-else");

  QtExecutor ex;
  Requests requests(ex);
  testing::FakeHost host(ex);
  Bridge bridge(requests, host.host());
  People people(bridge, host.defaults);
  LidLogin lid_login(bridge);
  ScreenAccess access(bridge);
  UpdateArea updates(bridge);
  ShellContext ctx{bridge, people, lid_login, access, updates, requests, QGuiApplication::clipboard(), host.defaults,
                   host.opener};
  NoKey no_key;
  HostsCard card(ctx, nullptr, &no_key);
  card.open_add();
  auto* add = dynamic_cast<AddComputerSheetView*>(card.sheet());
  ASSERT_TRUE(add);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(add));
  EXPECT_EQ(add->flow().form.user, me->pw_name);
  auto* user = add->findChild<QLineEdit*>("user");
  ASSERT_TRUE(user);
  EXPECT_EQ(user->text().toStdString(), me->pw_name);
  EXPECT_EQ(gui::shot(*add, "add-sheet-effective-user", AddComputer::kWidth), "");
  add->reject();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr; }, 5000));
}

// Shown before the bridge is up, the card reads the computers again once the desk tells it the bridge
// is, and only while it is shown.
TEST(ComputersCardBridge, ReadsAgainWhenTheBridgeComesUp) {
  NoKey chooser;
  testing::reads_again_once_up("GET /companion/hosts", [&chooser](ShellContext& ctx) {
    return std::make_unique<HostsCard>(ctx, nullptr, &chooser);
  });
}

}  // namespace
}  // namespace tolvo::companion
