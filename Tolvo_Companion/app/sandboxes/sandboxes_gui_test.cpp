// The sandboxes card, its setup panel and the runtime setup sheet in a real window: against
// the real `tolvo serve` on a computer without a running engine, and against the stand-in
// bridge for what it cannot give here (install steps, saved rows to discard).
#include <gtest/gtest.h>

#include <QCheckBox>

#include "Tolvo_Companion/app/sandboxes/views.hpp"
#include "Tolvo_Companion/app/sandboxes/window_testing.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using testing::Canned;
using testing::find;
using testing::Shell;
using testing::shot;
using testing::texts;

TEST(SandboxesCardWindow, TheBridgesStateWithoutARunningEngine) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  // No engine answers for this bridge: an empty socket folder stands for Docker's.
  tolvo::testing::TempDir none;
  auto started = test::Bridge::start({.env = {"DOCKER_HOST=unix://" + (none.path() / "docker.sock").string()}});
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  auto answer = b.get("/companion/sandbox", b.local_headers());
  ASSERT_TRUE(answer && answer->status == 200);
  auto truth = SandboxesReply::read(nlohmann::json::parse(answer->body));
  ASSERT_TRUE(truth) << answer->body;
  Shell shell(b.port(), b.dir());

  SandboxesCard card(shell.ctx, nullptr);
  card.resize(640, 520);
  card.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.model().state().loaded; }, 30000));
  EXPECT_TRUE(card.reader().running());
  EXPECT_EQ(texts(card, "header"), QStringList{"Desktop mode for agents"});
  EXPECT_EQ(texts(card, "agents"), QStringList{QString::fromStdString(std::string(SandboxTexts::no_agents))});
  auto* mode = find<QCheckBox>(card, "desktop_mode");
  ASSERT_TRUE(mode);
  EXPECT_FALSE(mode->isEnabled());
  EXPECT_EQ(mode->toolTip().toStdString(), SandboxTexts::switch_none);
  // The panel says what the bridge's answer says, in the Parts' words.
  SandboxesState st = card.model().state();
  auto panel = setup_panel(st);
  EXPECT_EQ(texts(card, "status"), QStringList{QString::fromStdString(panel.status)}) << answer->body;
  EXPECT_TRUE(panel.first != SetupPanelView::First::none || panel.change) << answer->body;
  EXPECT_TRUE(texts(card, "title").isEmpty()) << "no sandbox rows";
  shot(card, "sandboxes-card", 640);

  // Its setup button opens the runtime setup sheet over the same model.
  QPushButton* setup = find(card, panel.first == SetupPanelView::First::set_up ? "set_up" : "change");
  ASSERT_TRUE(setup);
  QTest::mouseClick(setup, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() != nullptr; }, 5000));
  auto* sheet = card.sheet();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  EXPECT_EQ(texts(*sheet, "title"), QStringList{"How sandboxes run on this Mac"});
  EXPECT_EQ(texts(*sheet, "name"), (QStringList{"Apple's container tool", "Docker Desktop"}));
  auto view = runtime_sheet(st);
  auto* docker_card = sheet->findChild<QWidget*>("card:docker");
  ASSERT_TRUE(docker_card);
  if (!view.cards[1].button.empty()) {
    auto* action = find(*docker_card, "action");
    ASSERT_TRUE(action);
    EXPECT_EQ(action->text().toStdString(), view.cards[1].button);
  }
  shot(*sheet, "runtime-sheet", RuntimeSetupSheet::kWidth);
  // Return presses Done.
  QTest::keyClick(sheet, Qt::Key_Return);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr; }, 5000));

  // Hidden, the card reads no more.
  card.hide();
  EXPECT_FALSE(card.reader().running());
}

class StandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.answer("GET /healthz", Canned{200, "ok"});
    fake_.answer("GET /companion/status", Canned{200, R"({"name":"Studio","on":false})"});
    tolvo::testing::write_file(dir_.path() / "local.key", "key-1\n");
    shell_ = std::make_unique<Shell>(fake_.port(), dir_.path());
  }
  tolvo::testing::TempDir dir_;
  testing::FakeBridge fake_;
  std::unique_ptr<Shell> shell_;
};

TEST_F(StandIn, AnInstallUnderWayAndADiscard) {
  fake_.answer("GET /companion/sandbox", Canned{200, R"({"sandboxes":[
      {"session":"0123456789ab","state":"running","keep":true,"watching":["Ann's phone"]},
      {"session":"fedcba9876","state":"failed","keep":false,"reason":"The engine stopped.\nmore"}],
    "runtime":"","agents":{"claude":true,"codex":true},
    "choices":[{"id":"container","supported":false,"why":"Apple's container tool needs macOS 15 or later.",
                "installed":false,"running":false,"recommended":false,"chosen":false},
               {"id":"docker","supported":true,"installed":false,"running":false,"recommended":true,"chosen":false}],
    "install":{"runtime":"docker","step":"downloading","progress":0.256}})"});
  fake_.answer("POST /companion/sandbox/stop", Canned{204, ""});
  SandboxesCard card(shell_->ctx, nullptr);
  card.resize(640, 560);
  card.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.model().state().loaded; }, 20000));
  EXPECT_EQ(texts(card, "install_line"), QStringList{"Downloading Docker Desktop\u2026 25%"});
  EXPECT_TRUE(find<QWidget>(card, "install_bar"));
  EXPECT_EQ(texts(card, "title"), (QStringList{"Session 01234567", "Session fedcba98"}));
  EXPECT_EQ(texts(card, "status").mid(1), (QStringList{"Running \u00b7 saved \u00b7 watched by Ann's phone", "Did not start"}));
  EXPECT_EQ(texts(card, "reason"), QStringList{"The engine stopped."});
  auto* mode = find<QCheckBox>(card, "desktop_mode");
  EXPECT_TRUE(mode->isChecked());
  EXPECT_TRUE(mode->isEnabled());
  EXPECT_EQ(card.reader().pause(), std::chrono::seconds(1)) << "an install downloads";
  shot(card, "sandboxes-installing", 640);

  // Discard asks first; a dismissal sends nothing, "Discard" sends it.
  QTest::mouseClick(find(card, "discard"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.alert() != nullptr; }, 5000));
  EXPECT_EQ(card.alert()->text(), "Discard this sandbox?");
  QTest::keyClick(card.alert(), Qt::Key_Escape);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.alert() == nullptr; }, 5000));
  QTest::qWait(100);
  EXPECT_TRUE(fake_.requests("POST /companion/sandbox/stop").empty());
  QTest::mouseClick(find(card, "discard"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.alert() != nullptr; }, 5000));
  QTest::mouseClick(card.alert()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
  ASSERT_TRUE(fake_.wait_for("POST /companion/sandbox/stop", 1));
  EXPECT_EQ(nlohmann::json::parse(fake_.requests("POST /companion/sandbox/stop")[0].body),
            (nlohmann::json{{"session", "0123456789ab"}, {"discard", true}}));

  // The sheet shows the install on Docker Desktop's card and the why on the other.
  card.set_up();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(card.sheet()));
  auto* sheet = card.sheet();
  EXPECT_EQ(texts(*sheet->findChild<QWidget*>("card:docker"), "progress"), QStringList{"Downloading\u2026 25%"});
  EXPECT_EQ(texts(*sheet->findChild<QWidget*>("card:container"), "why"),
            QStringList{"Apple's container tool needs macOS 15 or later."});
  EXPECT_EQ(texts(*sheet, "recommended"), QStringList{"Recommended"});
  shot(*sheet, "runtime-sheet-installing", RuntimeSetupSheet::kWidth);
  sheet->accept();

  // Turning desktop mode on with no runtime opens the sheet once the bridge has answered.
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr && !card.model().state().busy; }, 5000));
  fake_.answer("POST /companion/sandbox/agents", Canned{200, R"({"agents":{"claude":true,"codex":false}})"});
  QTest::mouseClick(mode, Qt::LeftButton);  // off: never opens the sheet
  ASSERT_TRUE(fake_.wait_for("POST /companion/sandbox/agents", 1));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !card.model().state().busy; }, 5000));
  EXPECT_EQ(card.sheet(), nullptr);
  EXPECT_FALSE(mode->isChecked());
  QTest::mouseClick(mode, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() != nullptr; }, 5000));
  // The card and the sheet over it both show the model's note.
  const QString read_only = "One of the agents did not take the tool. Its own settings may be read-only.";
  EXPECT_EQ(texts(card, "note"), (QStringList{read_only, read_only}));
  card.sheet()->accept();
}

}  // namespace
}  // namespace tolvo::companion
