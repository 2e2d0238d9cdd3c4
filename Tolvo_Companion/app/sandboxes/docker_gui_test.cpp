// The sandboxes card in a real window against the real `tolvo serve` on the tests' own Docker
// engine with the stand-in sandbox image: a real sandbox listed, stopped and discarded through
// the card, the image ready, and desktop mode switched for stand-in agents.
#include <gtest/gtest.h>

#include <QCheckBox>

#include "Tolvo_Companion/app/sandboxes/views.hpp"
#include "Tolvo_Companion/app/sandboxes/window_testing.hpp"
#include "internal/pair/pair.hpp"
#include "tests/docker/docker_testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
namespace docker = tolvo::testing::docker;
using testing::find;
using testing::Shell;
using testing::shot;
using testing::texts;

// Stand-ins for the agents' own "mcp" commands: each keeps its tool servers where the bridge
// reads them back.
void stand_in_agents(const std::filesystem::path& home) {
  auto bin = home / ".local" / "bin";
  tolvo::testing::write_file(bin / "claude", R"(#!/bin/sh
[ "$1" = mcp ] || exit 2
case "$2" in
add) printf '{"mcpServers":{"%s":{}}}' "$5" > "$HOME/.claude.json" ;;
remove) [ "$5" = tolvo-desktop ] && printf '{}' > "$HOME/.claude.json" ;;
esac
exit 0
)", std::filesystem::perms(0755));
  tolvo::testing::write_file(bin / "codex", R"(#!/bin/sh
[ "$1" = mcp ] || exit 2
mkdir -p "$HOME/.codex"
case "$2" in
add) printf '[mcp_servers.%s]\n' "$3" > "$HOME/.codex/config.toml" ;;
remove) [ "$3" = tolvo-desktop ] && : > "$HOME/.codex/config.toml" ;;
esac
exit 0
)", std::filesystem::perms(0755));
}

// A sandbox starts only for a thread the bridge knows: a direct thread of the fake agent.
std::string direct_thread(test::Bridge& b, const net::Headers& owner) {
  std::filesystem::create_directories(b.home() / "proj");
  auto proj = b.call("POST", "/api/acp/projects", R"({"path":"~/proj"})", owner);
  if (!proj || proj->status != 200) return "";
  const std::string pid =
      nlohmann::json::parse(proj->body, nullptr, false).value("/project/id"_json_pointer, std::string());
  auto made = b.call("POST", "/api/sessions",
                     nlohmann::json{{"runtime", "acp"}, {"projectId", pid}, {"goal", "hello"}, {"agent", "gemini"}}.dump(),
                     owner);
  if (!made || made->status != 200) return "";
  return nlohmann::json::parse(made->body, nullptr, false).value("id", "");
}

TEST(SandboxesDockerWindow, ARealSandboxStoppedAndDiscarded) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  TOLVO_NEED_SANDBOX_IMAGE();
  tolvo::testing::TempDir tools("sandbox-agents");
  tolvo::testing::write_file(tools.path() / "gemini", "#!/bin/sh\nexec " + tolvo::testing::fakeacp_binary().string() + " \"$@\"\n",
                             std::filesystem::perms(0755));
  tolvo::testing::write_file(tools.path() / "npm", "#!/bin/sh\nexit 1\n", std::filesystem::perms(0755));
  tolvo::testing::write_file(tools.path() / "scenario.json", "{}");
  auto started = test::Bridge::start(
      {.env = {"PATH=" + tools.path().string() + ":" + docker::path_with_client(),
               "DOCKER_HOST=" + docker::env_or("DOCKER_HOST"), "GEMINI_API_KEY=g",
               "FAKEACP_SCENARIO=" + (tools.path() / "scenario.json").string()}});
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  stand_in_agents(b.home());
  auto keeper = pair::Keeper::load(b.dir(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto owner = (*keeper)->device_store().add_device("Owner phone", "owner");
  ASSERT_TRUE(owner);
  const std::string session = direct_thread(b, test::bearer_headers(owner->token));
  ASSERT_FALSE(session.empty()) << b.err();
  auto start = b.call("POST", "/api/sessions/" + session + "/sandbox", R"({"action":"start","keep":true})",
                      test::bearer_headers(owner->token));
  ASSERT_TRUE(start && start->status == 200) << (start ? start->body : start.error().message());

  Shell shell(b.port(), b.dir());
  SandboxesCard card(shell.ctx, nullptr);
  card.resize(640, 520);
  card.show();
  const QString title = QString::fromStdString("Session " + session.substr(0, 8));
  auto status_of = [&]() -> QString {
    auto rows = card.findChildren<QWidget*>("row");
    for (auto* r : rows)
      if (r->isVisibleTo(&card) && texts(*r, "title") == QStringList{title}) return texts(*r, "status").value(0);
    return "";
  };
  ASSERT_TRUE(QTest::qWaitFor([&] { return status_of() == "Running \u00b7 saved"; }, 240000))
      << status_of().toStdString() << " " << b.err();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.model().state().image == "ready"; }, 60000))
      << card.model().state().image;
  EXPECT_EQ(texts(card, "status").value(0), "Ready: Docker, with the sandbox desktop here. A sandbox starts in seconds.");
  EXPECT_TRUE(find(card, "remove_image"));
  EXPECT_FALSE(find(card, "remove_image")->isEnabled()) << "a sandbox runs";
  shot(card, "sandboxes-docker", 640);

  // Stop: the bridge answers 204, and the saved sandbox is listed stopped.
  QTest::mouseClick(find(card, "stop"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status_of() == "Stopped \u00b7 saved" && !card.model().state().busy; }, 120000))
      << status_of().toStdString() << " " << card.model().state().note;
  EXPECT_EQ(card.model().state().note, "");

  // Discard through its confirmation: the sandbox goes.
  QTest::mouseClick(find(card, "discard"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.alert() != nullptr; }, 5000));
  QTest::mouseClick(card.alert()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return status_of().isEmpty() && !card.model().state().busy; }, 120000))
      << card.model().state().note;
  EXPECT_EQ(card.model().state().note, "");

  // Desktop mode for the stand-in agents, on and off again.
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.model().state().agents.size() == 2; }, 20000));
  auto* mode = find<QCheckBox>(card, "desktop_mode");
  ASSERT_TRUE(mode && mode->isEnabled());
  EXPECT_FALSE(mode->isChecked());
  QTest::mouseClick(mode, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return mode->isChecked() && !card.model().state().busy; }, 90000))
      << card.model().state().note;
  EXPECT_EQ(card.model().state().agents, (std::map<std::string, bool>{{"claude", true}, {"codex", true}}));
  EXPECT_EQ(card.sheet(), nullptr) << "a runtime is in use";
  EXPECT_EQ(texts(card, "agents").value(0).left(22), "Claude Code and Codex ");
  QTest::mouseClick(mode, Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !mode->isChecked() && !card.model().state().busy; }, 90000));
  EXPECT_EQ(card.model().state().agents, (std::map<std::string, bool>{{"claude", false}, {"codex", false}}));
}

}  // namespace
}  // namespace tolvo::companion
