// The bridge link on a manual executor: supervision, restarts, polling, actions and consent,
// against the stand-in bridge and stand-in system layers (the people model, the screen access
// model and this Mac's switches have tests of their own).
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/launcher.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/link/testing/link_fixture.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;
using testing::FakeHost;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;
using tolvo::testing::write_script;

class Link : public testing::LinkFixture {};

// A stand-in for the people model's part of a status: one read of the join list.
Task<void> read_joins(Requests& requests) {
  auto t = requests.call("/local/joins", std::nullopt, 4);
  Call c = co_await t;
  (void)c;
}

TEST(CommandPath, HomebrewAndLocalFirstWhenMissing) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  } cases[] = {
      {std::nullopt, "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
      {"/usr/local/bin:/usr/bin", "/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      {"/usr/bin:/opt/homebrew/bin", "/usr/local/bin:/usr/bin:/opt/homebrew/bin"},
      {"/a::/b:", "/opt/homebrew/bin:/usr/local/bin:/a:/b"},
      {"/usr/local/bin/", "/opt/homebrew/bin:/usr/local/bin:/usr/local/bin/"},
      {"", "/opt/homebrew/bin:/usr/local/bin"},
  };
  for (const auto& c : cases) EXPECT_EQ(command_path(c.in), c.out) << c.in.value_or("(none)");
}

TEST(RestartBackoff, DoublesToSixtyAndResets) {
  RestartBackoff b;
  auto t = Executor::Clock::time_point() + 1000h;
  ASSERT_TRUE(b.take(t));
  std::vector<long> gaps;
  for (int i = 0; i < 7; ++i) {
    auto before = b.next;
    EXPECT_FALSE(b.take(before - 1ms));
    ASSERT_TRUE(b.take(before));
    gaps.push_back(long(std::chrono::duration_cast<std::chrono::seconds>(before - t).count()));
    t = before;
  }
  EXPECT_EQ(gaps, (std::vector<long>{2, 4, 8, 16, 32, 60, 60}));
  b.reset();
  EXPECT_TRUE(b.take(t));
}

TEST_F(Link, NothingAnswersSoItLaunchesTheProgramAndProbesTwentyTimes) {
  fake_.answer("GET /healthz", Canned{.status = 503});
  env_.set("PATH", "/usr/bin:/bin");
  auto e = bridge_.ensure();
  bridge_.spawn(std::move(e));
  ASSERT_TRUE(drive([&] { return bridge_.state().line != "Starting remote control."; }, 60s));
  ASSERT_EQ(host_.launcher.launches.size(), 1u);
  const auto& l = host_.launcher.launches[0];
  EXPECT_EQ(l.argv, (std::vector<std::string>{(dir_.path() / "app" / "tolvo").string(), "--addr",
                                              ":" + std::to_string(fake_.port())}));
  auto has = [&](const std::string& entry) { return std::find(l.env.begin(), l.env.end(), entry) != l.env.end(); };
  EXPECT_TRUE(has("TOLVO_QUIET=1"));
  EXPECT_TRUE(has("PATH=/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"));
  EXPECT_TRUE(has("TOLVO_DIR=" + (dir_.path() / "data").string()));
  EXPECT_EQ(count("GET /healthz"), 21u);  // the first probe, then 20 after the launch
  EXPECT_TRUE(fake_.requests("GET /healthz")[0].headers.value("X-Pelk-Local").empty());
  EXPECT_EQ(bridge_.state().line, Bridge::kNotAnswering);
  EXPECT_TRUE(bridge_.started_by_us());
  EXPECT_FALSE(bridge_.state().ready);
}

TEST_F(Link, WhichProgramAndWhatALaunchThatFailsSays) {
  // TOLVO_COMPANION_BIN wins when executable; one that is not falls back to the program beside us.
  write_script(dir_.path() / "own" / "bridge", "exit 0\n");
  env_.set("TOLVO_COMPANION_BIN", (dir_.path() / "own" / "bridge").string());
  EXPECT_EQ(bridge_.bridge_binary(), (dir_.path() / "own" / "bridge").string());
  write_file(dir_.path() / "plain", "not a program");
  env_.set("TOLVO_COMPANION_BIN", (dir_.path() / "plain").string());
  EXPECT_EQ(bridge_.bridge_binary(), (dir_.path() / "app" / "tolvo").string());
  env_.unset("TOLVO_COMPANION_BIN");
  env_.set("PELK_COMPANION_BIN", (dir_.path() / "own" / "bridge").string());
  EXPECT_EQ(bridge_.bridge_binary(), (dir_.path() / "own" / "bridge").string());
  env_.unset("PELK_COMPANION_BIN");

  fake_.answer("GET /healthz", Canned{.status = 204});
  host_.launcher.fail = true;
  bridge_.spawn(bridge_.ensure());
  ASSERT_TRUE(drive([&] { return bridge_.state().line == Bridge::kDidNotStart; }, 10s));
  EXPECT_TRUE(bridge_.started_by_us());

  FakeHost bare(ex_, (dir_.path() / "support").string(), (dir_.path() / "nowhere").string());
  Bridge incomplete(requests_, bare.host());
  incomplete.spawn(incomplete.ensure());
  ASSERT_TRUE(drive([&] { return incomplete.state().line == Bridge::kIncomplete; }, 10s));
  EXPECT_FALSE(incomplete.started_by_us());
  EXPECT_TRUE(bare.launcher.launches.empty());
}

TEST_F(Link, AChildDyingAtOnceIsRestartedAtTheBackoffsPace) {
  fake_.answer("GET /healthz", Canned{.status = 503});
  fake_.answer("GET /companion/status", Canned{.status = 0});  // hangs up: no answer
  host_.launcher.die_at_once = true;
  bridge_.start();
  ASSERT_TRUE(drive([&] { return host_.launcher.launches.size() >= 9; }, 30min));
  std::vector<long> gaps;
  for (size_t i = 2; i < host_.launcher.at.size(); ++i)
    gaps.push_back(long(std::chrono::duration_cast<std::chrono::seconds>(host_.launcher.at[i] - host_.launcher.at[i - 1]).count()));
  std::vector<long> least = {2, 4, 8, 16, 32, 60, 60};
  ASSERT_GE(gaps.size(), least.size());
  for (size_t i = 0; i < least.size(); ++i) {
    EXPECT_GE(gaps[i], least[i]) << i;
    EXPECT_LE(gaps[i], least[i] + 10) << i;  // the first poll after its time has come
  }
  EXPECT_TRUE(drive([&] { return bridge_.state().line == Bridge::kDidNotStart; }, 1min));

  // One good status starts the series again: the next failure relaunches at once.
  fake_.answer("GET /companion/status", std::vector<Canned>{{.status = 200, .body = R"({"name":"Desk"})"}, {.status = 0}});
  ASSERT_TRUE(drive([&] { return bridge_.state().name == "Desk"; }, 5min));
  size_t before = host_.launcher.launches.size();
  auto at = ex_.now();
  ASSERT_TRUE(drive([&] { return host_.launcher.launches.size() > before; }, 5min));
  EXPECT_LE(host_.launcher.at.back() - at, 10s);
}

TEST_F(Link, ARunningBridgeIsAdoptedNeverRestartedNorStopped) {
  fake_.answer("GET /healthz", Canned{.status = 200});
  fake_.answer("GET /companion/status",
               Canned{.status = 200, .body = R"({"name":"","line":"Reachable on Wi-Fi.","on":true,"sidebar":"top"})"});
  bridge_.start();
  bridge_.start();
  ASSERT_TRUE(drive([&] { return bridge_.state().line == "Reachable on Wi-Fi."; }, 10s));
  EXPECT_TRUE(bridge_.state().ready);
  EXPECT_EQ(bridge_.state().name, "This Mac");
  EXPECT_TRUE(bridge_.state().on);
  EXPECT_EQ(bridge_.state().sidebar, "");
  EXPECT_TRUE(host_.launcher.launches.empty());
  EXPECT_EQ(fake_.requests("GET /companion/status").at(0).headers.value("X-Pelk-Local"), "key-1");

  // One poll every 2 s (start twice made no second one).
  size_t polls = count("GET /companion/status");
  auto t0 = ex_.now();
  ASSERT_FALSE(drive([] { return false; }, 20s));
  size_t per = count("GET /companion/status") - polls;
  EXPECT_GE(per, 8u);
  EXPECT_LE(per, 11u);
  EXPECT_GE(ex_.now() - t0, 20s);

  // The bridge goes away: "Reaching this Mac.", no launch, and quitting leaves it alone.
  fake_.answer("GET /healthz", Canned{.status = 0});
  fake_.answer("GET /companion/status", Canned{.status = 0});
  ASSERT_TRUE(drive([&] { return !bridge_.state().ready; }, 30s));
  EXPECT_EQ(bridge_.state().line, Bridge::kReaching);
  ASSERT_FALSE(drive([] { return false; }, 3min));
  EXPECT_TRUE(host_.launcher.launches.empty());
  bridge_.stop_if_owned();
  EXPECT_TRUE(bridge_.stopped());
}

TEST_F(Link, AnswersOfOverlappingPollsApplyInTheOrderTheyWereAsked) {
  fake_.answer("GET /companion/status",
               std::vector<Canned>{{.status = 200, .body = R"({"name":"Older"})", .delay = 600ms},
                                   {.status = 200, .body = R"({"name":"Newer"})"}});
  bridge_.spawn(bridge_.refresh());
  ASSERT_TRUE(fake_.wait_for("GET /companion/status", 1));
  bridge_.spawn(bridge_.refresh());
  settle();
  EXPECT_EQ(bridge_.state().name, "Newer");
  // An older status whose people are read slowly stops once a newer one is applied meanwhile.
  bridge_.set_people_step([this](auto, auto) { return read_joins(requests_); });
  fake_.answer("GET /companion/status", std::vector<Canned>{{.status = 200, .body = R"({"name":"Older","pelk":"up"})"},
                                                            {.status = 200, .body = R"({"name":"Newer","pelk":"closed"})"}});
  fake_.answer("GET /local/joins", std::vector<Canned>{{.status = 200, .body = "{}", .delay = 600ms}, {.status = 200, .body = "{}"}});
  size_t joins = count("GET /local/joins");
  bridge_.spawn(bridge_.refresh());
  ASSERT_TRUE(ex_.run_until([&] { return count("GET /local/joins") >= joins + 1; }));
  bridge_.spawn(bridge_.refresh());
  settle();
  EXPECT_EQ(bridge_.state().name, "Newer");
  EXPECT_EQ(bridge_.state().pelk, "closed");
  // Statuses that are refused or do not read change nothing.
  for (auto c : {Canned{.status = 401, .body = R"({"name":"No"})"}, Canned{.status = 200, .body = R"({"on":"yes"})"}}) {
    fake_.answer("GET /companion/status", c);
    bridge_.spawn(bridge_.refresh());
    settle();
    EXPECT_EQ(bridge_.state().name, "Newer");
    EXPECT_TRUE(bridge_.state().ready);
  }
}

TEST_F(Link, ActionsSendTheirRequestsAndJudgeTheirAnswers) {
  fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"on":false})"});
  // toggle: nothing before the bridge answered, then the opposite of on.
  bridge_.spawn(bridge_.toggle());
  settle();
  EXPECT_EQ(count("POST /companion/remote"), 0u);
  bridge_.spawn(bridge_.refresh());
  settle();
  fake_.answer("POST /companion/remote", Canned{.status = 500});
  bridge_.spawn(bridge_.toggle());
  settle();
  ASSERT_EQ(count("POST /companion/remote"), 1u);
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/remote")[0].body), (json{{"on", true}}));

  struct Rename {
    std::string name;
    int status;
    bool saved;
    std::string note;
  } renames[] = {
      {" \n\t", 204, false, "Type a name first."},
      {"  Desk  ", 204, true, ""},
      {"Desk", 200, false, "That name was not saved."},
      {"Desk", 0, false, "That name was not saved."},
  };
  size_t sent = 0;
  for (const auto& r : renames) {
    fake_.answer("POST /companion/name", Canned{.status = r.status, .body = ""});
    std::optional<bool> saved;
    bridge_.spawn([](Bridge& b, std::string n, std::optional<bool>& out) -> Task<void> {
      auto t = b.rename(n);
      out = co_await t;
    }(bridge_, r.name, saved));
    settle();
    EXPECT_EQ(saved, r.saved) << r.name;
    EXPECT_EQ(bridge_.state().name_note, r.note) << r.name;
    if (r.note != "Type a name first.") ++sent;
  }
  ASSERT_EQ(count("POST /companion/name"), sent);
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/name")[0].body), (json{{"name", "Desk"}}));
  EXPECT_EQ(fake_.requests("POST /companion/name")[0].headers.value("Content-Type"), "application/json");

  // setSidebar: only left or right, one at a time, set before the status confirms it.
  fake_.answer("POST /companion/sidebar", Canned{.status = 204, .body = "", .delay = 200ms});
  bridge_.spawn(bridge_.set_sidebar("top"));
  bridge_.spawn(bridge_.set_sidebar("left"));
  bridge_.spawn(bridge_.set_sidebar("left"));
  settle();
  EXPECT_EQ(count("POST /companion/sidebar"), 1u);
  EXPECT_EQ(bridge_.state().sidebar, "left");  // the status has none; the poll leaves it while busy
  fake_.answer("POST /companion/sidebar", Canned{.status = 200});
  bridge_.spawn(bridge_.set_sidebar("right"));
  settle();
  EXPECT_EQ(bridge_.state().sidebar_note, "Pelk did not move the sidebar.");
  EXPECT_FALSE(bridge_.state().sidebar_busy);

}

TEST(ProcLauncher, TheProgramGetsItsEnvironmentAndTheNullDevice) {
  TempDir dir;
  const auto out = dir.path() / "seen";
  ProcLauncher launcher;
  auto p = launcher.launch({.argv = {"/bin/sh", "-c",
                                     "exec 3> " + out.string() +
                                         "; o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); echo \"$o $e $TOLVO_QUIET\" >&3"},
                            .env = {"PATH=/usr/bin:/bin", "TOLVO_QUIET=1"}});
  ASSERT_NE(p, nullptr);
  ASSERT_TRUE(tolvo::testing::wait_until([&] { return !p->running(); }, 10s));
  EXPECT_EQ(tolvo::testing::read_file(out), "/dev/null /dev/null 1\n");
  EXPECT_EQ(launcher.launch({.argv = {(dir.path() / "missing").string()}, .env = {}}), nullptr);
}

TEST_F(Link, ConsentIsPassedWhenItDiffersAtMostOnceAMinute) {
  struct Say {
    std::optional<bool> bridge;
    bool owner, refused;
    std::optional<bool> answered;
    std::optional<bool> say;
  } says[] = {
      {std::nullopt, true, false, false, std::nullopt},
      {false, true, false, true, true},
      {true, false, false, true, false},
      {true, true, false, true, std::nullopt},
      {false, false, true, false, false},
      {false, false, true, true, std::nullopt},
      {false, false, true, std::nullopt, std::nullopt},
      {false, false, false, false, std::nullopt},
  };
  for (const auto& s : says)
    EXPECT_EQ(consent_to_say(s.bridge, s.owner, s.refused, s.answered), s.say)
        << s.bridge.value_or(-1) << s.owner << s.refused << s.answered.value_or(-1);

  const std::string app = "com.plennivox.tolvo.companion";
  host_.defaults.set(app, "tolvo.consent.on", true);
  host_.defaults.set(app, "tolvo.consent.answered", 2);
  fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"diagnostics":false})"});
  fake_.answer("POST /companion/diagnostics", Canned{.status = 204, .body = ""});
  for (int i = 0; i < 3; ++i) {
    bridge_.spawn(bridge_.refresh());
    settle();
    ex_.advance(20s);
  }
  ASSERT_EQ(count("POST /companion/diagnostics"), 1u);
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/diagnostics")[0].body), (json{{"allowed", true}}));
  bridge_.spawn(bridge_.refresh());
  settle();
  EXPECT_EQ(count("POST /companion/diagnostics"), 2u);  // 60 s have passed
  // A new answer of the owner goes at once.
  host_.defaults.set(app, "tolvo.consent.on", false);
  bridge_.consent_changed();
  fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"diagnostics":true})"});
  bridge_.spawn(bridge_.refresh());
  settle();
  ASSERT_EQ(count("POST /companion/diagnostics"), 3u);
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/diagnostics")[2].body), (json{{"allowed", false}}));
}

}  // namespace
}  // namespace tolvo::companion
