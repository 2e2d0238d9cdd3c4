// The sandboxes model against the stand-in bridge: each route's own success rule, an odd row
// that changes nothing, the agents' answer, and the card's reader on the fake clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include "Tolvo_Companion/core/link/testing/model_fixture.hpp"
#include "Tolvo_Companion/core/sandboxes/card.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;

const std::string kRead = "GET /companion/sandbox", kStop = "POST /companion/sandbox/stop",
                  kRuntime = "POST /companion/sandbox/runtime", kImage = "POST /companion/sandbox/image",
                  kAgents = "POST /companion/sandbox/agents";
const std::string kGood = R"({"sandboxes":[{"session":"0123456789ab","state":"running","keep":true,"watching":null}],
  "runtime":"docker","service":"","docker":"","image":"ready","progress":0,"download":0,"want":false,"note":"",
  "agents":{"claude":true},"choices":[{"id":"docker","supported":true,"installed":true,"running":true,
  "recommended":true,"chosen":true}],"install":{}})";

class SandboxesModel : public testing::ModelFixture<Sandboxes> {
};

TEST_F(SandboxesModel, ReadAppliesAWholeGoodAnswerOnly) {
  fake_.answer(kRead, {Canned{500, kGood}, Canned{200, "[]"}});
  run(model_.refresh());
  run(model_.refresh());
  EXPECT_FALSE(model_.state().loaded);
  fake_.answer(kRead, Canned{200, kGood});
  run(model_.refresh());
  const auto& s = model_.state();
  ASSERT_TRUE(s.loaded);
  ASSERT_EQ(s.list.size(), 1u);
  EXPECT_EQ(s.runtime, "docker");
  EXPECT_EQ(s.image, "ready");
  EXPECT_FALSE(s.install) << "an empty install object is no install";
  EXPECT_FALSE(s.installing());
  auto before = s.list;

  // One odd row, or one odd field, leaves everything as it was.
  std::string odd_row = kGood;
  odd_row.replace(odd_row.find(R"("keep":true)"), 11, R"("kept":true)");
  std::string odd_field = kGood;
  odd_field.replace(odd_field.find(R"("progress":0)"), 12, R"("progress":"0")");
  for (const auto& body : {odd_row, odd_field}) {
    fake_.answer(kRead, Canned{200, body});
    run(model_.refresh());
    EXPECT_EQ(model_.state().list, before);
    EXPECT_EQ(model_.state().image, "ready");
  }

  struct Install {
    std::string json;
    bool present, installing;
  };
  const Install installs[] = {
      {R"({"runtime":"docker","step":"done"})", true, false},
      {R"({"runtime":"docker","step":"failed","note":"no"})", true, false},
      {R"({"runtime":"docker","step":"downloading","progress":0.42})", true, true},
      {R"({"note":"a note without a step"})", false, false},
  };
  for (const auto& i : installs) {
    fake_.answer(kRead, Canned{200, R"({"install":)" + i.json + "}"});
    run(model_.refresh());
    EXPECT_EQ(model_.state().install.has_value(), i.present) << i.json;
    EXPECT_EQ(model_.state().installing(), i.installing) << i.json;
    EXPECT_TRUE(model_.state().list.empty()) << "a missing list is an empty one";
    EXPECT_TRUE(model_.state().agents.empty());
    EXPECT_TRUE(model_.state().choices.empty());
  }
  EXPECT_EQ(model_.state().note, "");
}

TEST_F(SandboxesModel, EachRouteItsOwnSuccess) {
  fake_.answer(kRead, Canned{200, kGood});
  struct Case {
    std::function<Task<void>()> op;
    std::string route;
    Canned answer;
    std::string note;
  };
  const std::vector<Case> cases = {
      {[&] { return model_.stop("0123456789ab", false); }, kStop, {204, ""}, ""},
      {[&] { return model_.stop("0123456789ab", false); }, kStop, {200, "{}"}, "That sandbox did not stop."},
      {[&] { return model_.stop("0123456789ab", true); }, kStop, {200, "{}"}, "That sandbox was not discarded."},
      {[&] { return model_.stop("0123456789ab", true); }, kStop,
       {404, R"({"error":"not_found","message":"That session has no sandbox."})"}, "That sandbox was not discarded."},
      {[&] { return model_.runtime("install", "docker"); }, kRuntime, {202, ""}, ""},
      {[&] { return model_.runtime("install", "docker"); }, kRuntime,
       {409, R"({"error":"runtime","message":"sandbox: a setup is already under way"})"}, "The setup did not start."},
      {[&] { return model_.runtime("open", "docker"); }, kRuntime, {409, "{}"}, "It did not open."},
      {[&] { return model_.runtime("use", "container"); }, kRuntime, {400, "{}"}, "That did not change."},
      {[&] { return model_.image("build"); }, kImage, {202, ""}, ""},
      {[&] { return model_.image("remove"); }, kImage, {204, ""}, ""},
      {[&] { return model_.image("remove"); }, kImage, {409, "{}"}, "The image was not removed; a sandbox may be using it."},
      {[&] { return model_.image("build"); }, kImage, {0, ""}, "The build did not start."},
  };
  for (const auto& c : cases) {
    fake_.answer(c.route, c.answer);
    size_t reads = fake_.requests(kRead).size();
    run(c.op());
    EXPECT_EQ(model_.state().note, c.note) << c.route << " " << c.answer.status;
    EXPECT_EQ(fake_.requests(kRead).size(), reads + 1) << "each action reads again, whatever came back";
  }
  EXPECT_EQ(sent(kStop, 2), (json{{"session", "0123456789ab"}, {"discard", true}}));
  EXPECT_EQ(sent(kRuntime, 0), (json{{"action", "install"}, {"runtime", "docker"}}));
  EXPECT_EQ(sent(kImage, 1), (json{{"action", "remove"}}));
  EXPECT_EQ(fake_.requests(kStop)[0].headers.get("X-Pelk-Local"), "key-1");

  // A stop that works leaves an earlier failure's note; the others clear it as they start.
  fake_.answer(kStop, Canned{204, ""});
  run(model_.stop("0123456789ab", false));
  EXPECT_EQ(model_.state().note, "The build did not start.");
  fake_.answer(kImage, Canned{202, ""});
  run(model_.image("build"));
  EXPECT_EQ(model_.state().note, "");
}

TEST_F(SandboxesModel, AgentsAndTheSetupSheet) {
  struct Case {
    bool on;
    Canned answer;
    std::map<std::string, bool> agents;
    std::string note;
  };
  const std::string read_only = "One of the agents did not take the tool. Its own settings may be read-only.";
  const Case cases[] = {
      {true, {200, R"({"agents":{"claude":true,"codex":false}})"}, {{"claude", true}, {"codex", false}}, read_only},
      {false, {200, R"({"agents":{"claude":true,"codex":false}})"}, {{"claude", true}, {"codex", false}}, ""},
      {true, {200, "{}"}, {}, ""},
      {true, {500, R"({"error":"sandbox","message":"The bridge could not find itself."})"}, {},
       "The agents' settings did not change."},
      {true, {200, R"({"agents":{"claude":"yes"}})"}, {}, "The agents' settings did not change."},
  };
  for (const auto& c : cases) {
    fake_.answer(kAgents, c.answer);
    run(model_.set_agents(c.on));
    EXPECT_EQ(model_.state().agents, c.agents) << c.answer.body;
    EXPECT_EQ(model_.state().note, c.note) << c.answer.body;
  }
  EXPECT_TRUE(fake_.requests(kRead).empty()) << "the agents come from their own answer";

  // Turning desktop mode on with no runtime opens the setup sheet once the call has ended,
  // whether it worked or not; turning it off never does; nor does a card that has gone.
  auto card = std::make_shared<bool>(true);
  int opened = 0;
  fake_.answer(kAgents, Canned{200, R"({"agents":{"claude":true,"codex":false}})", 100ms});
  set_desktop_mode(model_, true, card, [&] { ++opened; });
  EXPECT_EQ(opened, 0);
  settle();
  EXPECT_EQ(opened, 1);
  EXPECT_FALSE(desktop_mode(model_.state()));
  EXPECT_EQ(model_.state().note, read_only);
  fake_.answer(kAgents, Canned{503, "{}"});
  set_desktop_mode(model_, true, card, [&] { ++opened; });
  settle();
  EXPECT_EQ(opened, 2);
  set_desktop_mode(model_, false, card, [&] { ++opened; });
  settle();
  EXPECT_EQ(opened, 2);
  set_desktop_mode(model_, true, card, [&] { ++opened; });
  card.reset();
  settle();
  EXPECT_EQ(opened, 2);
  fake_.answer(kRead, Canned{200, kGood});
  run(model_.refresh());
  set_desktop_mode(model_, true, std::make_shared<bool>(true), [&] { ++opened; });
  settle();
  EXPECT_EQ(opened, 2) << "a runtime is in use";
}

// The reader on the fake clock: each read waits for its answer, then the pause.
class Reader : public SandboxesModel {
 protected:
  size_t reads() const { return fake_.requests(kRead).size(); }
  // Moves the clock on by d and lets any read it starts end.
  void pass(Executor::Clock::duration d) {
    ex_.advance(d);
    settle();
  }
  SandboxesReader reader_{model_, ex_};
};

TEST_F(Reader, OneSecondWhileSettingUpElseFive) {
  const std::string downloading = R"({"runtime":"","install":{"runtime":"docker","step":"downloading","progress":0.1}})";
  const std::string done = R"({"runtime":"","install":{"runtime":"docker","step":"done"}})";
  fake_.answer(kRead, {Canned{200, kGood}, Canned{200, downloading}, Canned{200, downloading}, Canned{200, done},
                       Canned{200, R"({"image":"building","runtime":"docker"})"}, Canned{200, kGood}});
  reader_.set_shown(true);
  settle();
  EXPECT_EQ(reads(), 0u) << "none while the bridge is not ready";
  reader_.set_ready(true);
  settle();
  EXPECT_EQ(reads(), 1u) << "the first read at once";
  pass(4900ms);
  EXPECT_EQ(reads(), 1u);
  pass(100ms);
  EXPECT_EQ(reads(), 2u) << "5 s when all is settled";
  pass(1s);
  EXPECT_EQ(reads(), 3u) << "1 s while an install downloads";
  pass(1s);
  EXPECT_EQ(reads(), 4u);
  pass(1s);
  EXPECT_EQ(reads(), 4u) << "the install is done: 5 s again";
  pass(4s);
  EXPECT_EQ(reads(), 5u);
  pass(1s);
  EXPECT_EQ(reads(), 6u) << "1 s while the image builds";

  // Hidden, or the bridge not ready, nothing is read; shown again, it reads at once.
  reader_.set_shown(false);
  EXPECT_FALSE(reader_.running());
  pass(30s);
  EXPECT_EQ(reads(), 6u);
  EXPECT_EQ(ex_.pending_timers(), 0u) << "the loop's pause went with it";
  reader_.set_shown(true);
  settle();
  EXPECT_EQ(reads(), 7u);
  reader_.set_ready(false);
  pass(30s);
  EXPECT_EQ(reads(), 7u);
  EXPECT_EQ(reader_.reads(), 7u);
}

TEST_F(Reader, AReadInFlightWhenHiddenIsDropped) {
  reader_.set_ready(true);
  fake_.answer(kRead, Canned{200, kGood, 300ms});
  reader_.set_shown(true);
  ASSERT_TRUE(fake_.wait_for(kRead, 1));
  reader_.set_shown(false);
  settle();
  EXPECT_FALSE(model_.state().loaded) << "its answer came for a loop that had ended";
}

TEST_F(Reader, AGoneModelDropsItsAnswers) {
  auto model = std::make_unique<Sandboxes>(requests_);
  fake_.answer(kStop, Canned{204, "", 300ms});
  model->spawn(model->stop("0123456789ab", false));
  ASSERT_TRUE(fake_.wait_for(kStop, 1));
  model.reset();
  ASSERT_TRUE(ex_.run_until([&] { return requests_.in_flight() == 0 && ex_.ready() == 0; }));
  EXPECT_TRUE(fake_.requests(kRead).empty());
}

}  // namespace
}  // namespace tolvo::companion
