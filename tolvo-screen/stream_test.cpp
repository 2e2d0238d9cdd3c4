// tolvo-screen as the bridge runs it: the command line, `info`, and `stream` on an Xvfb display
// of its own, its pictures decoded by ffprobe.
#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::helper::test {
namespace {

proc::Output run_helper(std::vector<std::string> args, std::vector<std::string> env = {}, std::string_view in = {}) {
  args.insert(args.begin(), testing::tolvo_binary("tolvo-screen").string());
  auto out = proc::run(Context::background().with_timeout(30s), {.argv = args, .env = std::move(env)}, in);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  return out ? *out : proc::Output{};
}

TEST(HelperCommandLine, UsageForEveryOtherFirstWord) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"Info"}, {"streams"}, {"help", "info"}, {""}}) {
    auto out = run_helper(args);
    EXPECT_EQ(out.exit.code, 2);
    EXPECT_EQ(out.err, "usage: tolvo-screen info | stream [--display ID] | vnc|vnc-test --host H --port P\n");
    EXPECT_EQ(out.out, "");
  }
}

TEST(HelperCommandLine, InfoWithoutAServerListsNothing) {
  auto out = run_helper({"info"}, {"DISPLAY=:9999"});
  EXPECT_EQ(out.exit.code, 0);
  EXPECT_EQ(out.out, R"({"displays":[],"input":false,"screen":false})");
}

TEST(HelperCommandLine, StreamWithoutADisplayReportsIt) {
  auto out = run_helper({"stream"}, {"DISPLAY=:9999"}, "{\"t\":\"start\"}\n");
  EXPECT_EQ(out.exit.code, 0);
  std::vector<Frame> frames;
  ASSERT_EQ(take_frames(out.out, frames), out.out.size());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, 'E');
  EXPECT_EQ(frames[0].json()["error"], "no_display");
}

class HelperStream : public XSuite {
 protected:
  std::unique_ptr<Helper> stream(const nlohmann::json& start, std::vector<std::string> args = {"stream"}) {
    auto h = std::make_unique<Helper>(args, std::vector<std::string>{x_->env()});
    h->send(start);
    return h;
  }
};

TEST_F(HelperStream, InfoIsOneCompactObjectWithoutANewline) {
  auto out = run_helper({"info"}, {x_->env()});
  EXPECT_EQ(out.exit.code, 0);
  ASSERT_FALSE(out.out.empty());
  EXPECT_NE(out.out.back(), '\n');
  auto j = nlohmann::json::parse(out.out);
  EXPECT_EQ(j.dump(), out.out);
  EXPECT_EQ(j["screen"], true);
  EXPECT_EQ(j["input"], true);
  ASSERT_EQ(j["displays"].size(), 1u);
  EXPECT_EQ(j["displays"][0]["w"], 1920);
  EXPECT_EQ(j["displays"][0]["h"], 1080);
  EXPECT_TRUE(j["displays"][0]["id"].is_string());
}

TEST_F(HelperStream, PicturesAreH264OfTheAnnouncedSize) {
  struct Case {
    int maxw, w, h;
  } cases[] = {{1280, 1280, 720}, {100, 320, 180}};
  for (const auto& c : cases) {
    auto h = stream({{"t", "start"}, {"maxw", c.maxw}, {"fps", 30}});
    ASSERT_GE(h->wait_kind('V'), 0);
    h->send(R"({"t":"idr"})");
    ASSERT_GE(h->wait_for([](const Frame& f) { return f.key() && f.pts() > 0; }), 0);
    h->close_input();
    EXPECT_EQ(h->wait_exit().code, 0);
    EXPECT_TRUE(h->clean_end());
    auto frames = h->frames();
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames[0].kind, 'I');  // nothing before the announcement
    auto info = frames[0].json();
    EXPECT_EQ(info["w"], c.w);
    EXPECT_EQ(info["h"], c.h);
    EXPECT_EQ(info["display"], info["displays"][0]["id"]);
    std::string annexb;
    int pictures = 0;
    uint64_t last = 0;
    for (size_t i = 1; i < frames.size(); ++i) {
      ASSERT_EQ(frames[i].kind, 'V');
      if (i == 1) {
        ASSERT_TRUE(frames[i].key());
      }
      if (frames[i].key()) {
        // A key frame opens with its parameter sets.
        auto types = nal_types(frames[i].h264());
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], 7);
        EXPECT_EQ(types[1], 8);
        EXPECT_EQ(types[2], 5);
      }
      EXPECT_GT(frames[i].pts(), last);
      last = frames[i].pts();
      annexb += frames[i].h264();
      ++pictures;
    }
    auto probe = probe_h264(annexb);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->w, c.w);
    EXPECT_EQ(probe->h, c.h);
    EXPECT_EQ(probe->frames, pictures);
  }
}

TEST_F(HelperStream, AStillScreenIsEncodedAgainAndAnswersAKeyRequest) {
  auto h = stream({{"t", "start"}, {"maxw", 640}});
  int first = h->wait_kind('V');
  ASSERT_GE(first, 0);
  const auto first_at = h->frames()[first].at;
  // The same picture again about 0.3 s and 1.2 s later.
  ASSERT_GE(h->wait_for([&](const Frame& f) { return f.kind == 'V' && f.at - first_at > 1s; }, 5s), 0);
  auto frames = h->frames();
  ASSERT_GE(frames.size(), 4u);
  auto gap = [&](int a, int b) {
    return std::chrono::duration<double>(frames[b].at - frames[a].at).count();
  };
  // Never early; late only by what a loaded machine takes to wake and encode.
  const double late = 0.4 * testing::kSlowness;
  EXPECT_GE(gap(first, first + 1), 0.25);
  EXPECT_LT(gap(first, first + 1), 0.3 + late);
  EXPECT_GE(gap(first, first + 2), 1.15);
  EXPECT_LT(gap(first, first + 2), 1.2 + late);
  EXPECT_FALSE(frames[first + 1].key());
  // Nothing changes on screen, yet a key frame comes about 0.15 s after the request.
  const auto asked = std::chrono::steady_clock::now();
  h->send(R"({"t":"idr"})");
  int key = h->wait_for([&](const Frame& f) { return f.key() && f.at > asked; }, 3s);
  ASSERT_GE(key, 0);
  const double waited = std::chrono::duration<double>(h->frames()[key].at - asked).count();
  EXPECT_GE(waited, 0.1);
  EXPECT_LT(waited, 0.15 + late);
  h->close_input();
  EXPECT_EQ(h->wait_exit().code, 0);
}

// Rate changes and the end of input take the encoder's lock, so they cannot meet an encode on
// the capture's side: the stream stays whole while both go on at once.
TEST_F(HelperStream, RateChangesDuringEncodingKeepTheStreamWhole) {
  auto h = stream({{"t", "start"}, {"maxw", 640}, {"fps", 60}});
  ASSERT_GE(h->wait_kind('V'), 0);
  h->send(R"({"t":"first","on":true})");
  for (int i = 0; i < 20; ++i) {
    // Each move changes the picture (the cursor is drawn in), so the capture encodes as the
    // rate changes come in.
    const size_t seen = h->frames().size();  // the move's picture comes after these
    h->send(nlohmann::json{{"t", "move"}, {"x", i / 20.0}, {"y", 0.5}});
    for (int k = 0; k < 10; ++k) h->send(nlohmann::json{{"t", "rate"}, {"kbps", k % 2 ? 100 : 30000}});
    h->send(R"({"t":"rate"})");
    ASSERT_TRUE(testing::wait_until([&] { return h->frames().size() > seen; }, testing::slack(2s)));
  }
  h->close_input();
  EXPECT_EQ(h->wait_exit().code, 0);
  EXPECT_TRUE(h->clean_end());
  std::string annexb;
  int pictures = 0;
  for (const auto& f : h->frames()) {
    if (f.kind != 'V') continue;
    annexb += f.h264();
    ++pictures;
  }
  EXPECT_GT(pictures, 2);
  auto probe = probe_h264(annexb);
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->frames, pictures);
}

TEST_F(HelperStream, AFirstLineOtherThanStartEndsSilently) {
  for (const char* first : {R"({"t":"idr"})", "not json", "[1]", R"({"t":5})"}) {
    auto out = run_helper({"stream"}, {x_->env()}, std::string(first) + "\n");
    EXPECT_EQ(out.exit.code, 0) << first;
    EXPECT_EQ(out.out, "") << first;
  }
  auto out = run_helper({"stream", "--display"}, {x_->env()}, "");
  EXPECT_EQ(out.exit.code, 0);
  EXPECT_EQ(out.out, "");
}

TEST(HelperStreamEnd, ALostXServerStopsTheStreamWithOneReport) {
  REQUIRE_PROGRAMS("Xvfb");
  auto x = std::make_unique<XServer>(XServer::Options{.w = 640, .h = 480});
  ASSERT_TRUE(x->ok());
  Helper h({"stream"}, {x->env()});
  h.send(R"({"t":"start"})");
  ASSERT_GE(h.wait_kind('V'), 0);
  x.reset();
  EXPECT_EQ(h.wait_exit().code, 0);
  std::vector<nlohmann::json> errors;
  for (const auto& f : h.frames()) {
    if (f.kind == 'E') errors.push_back(f.json());
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["error"], "capture");
  EXPECT_EQ(errors[0]["message"], "The Mac stopped sharing its screen.");
}

// Two monitors need Xvnc: Xvfb's RandR keeps the monitors of its one output.
TEST(HelperStreamMonitors, DisplayPicksAMonitor) {
  REQUIRE_PROGRAMS("Xvnc", "xrandr");
  XServer x({.vnc = true});
  ASSERT_TRUE(x.ok());
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "left", "960/250x1080/280+0+0", "none"}).exit.code, 0);
  ASSERT_EQ(x.run({"xrandr", "--setmonitor", "right", "960/250x1080/280+960+0", "none"}).exit.code, 0);
  auto info = nlohmann::json::parse(run_helper({"info"}, {x.env()}).out);
  std::string right;
  for (const auto& d : info["displays"]) {
    if (d["name"] == "right") right = d["id"];
  }
  ASSERT_FALSE(right.empty()) << info.dump();
  struct Case {
    std::vector<std::string> args;
    bool right;
  } cases[] = {
      {{"stream", "--display", right}, true},
      {{"stream", "--display", right, "--display", "1"}, true},
      {{"stream", "--display", "nope"}, false},
      {{"stream", "--display", "4242"}, false},
  };
  for (const auto& c : cases) {
    Helper h(c.args, {x.env()});
    h.send(R"({"t":"start"})");
    ASSERT_GE(h.wait_kind('I'), 0);
    auto i = h.frames()[0].json();
    EXPECT_EQ(i["display"] == right, c.right) << i.dump();
    EXPECT_EQ(i["displays"].size(), info["displays"].size());
    if (c.right) {
      EXPECT_EQ(i["w"], 960);
      EXPECT_EQ(i["h"], 1080);
      ASSERT_GE(h.wait_kind('V'), 0);
    }
  }
}

}  // namespace
}  // namespace tolvo::helper::test
