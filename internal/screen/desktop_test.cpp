// The desktop engine against a stand-in helper process (tests/fakescreen) that speaks the real
// frames and command lines.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/screen/screen.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::screen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::wait_until;

class FakeHelpers {
 public:
  fs::path bin = testing::build_dir() / "tests" / "fakescreen" / "fakescreen";
  testing::TempDir dir{"tolvo-fakescreen"};

  Start start() {
    return command([this](const std::string& display) {
      return std::vector<std::string>{bin.string(), dir.path().string(), display};
    });
  }
  // Helper processes in the order they started, with the display each was started for.
  std::vector<std::pair<int, std::string>> helpers() const {
    std::vector<std::pair<int, std::string>> out;
    std::istringstream in(testing::read_file(dir.path() / "lines"));
    std::string l;
    while (std::getline(in, l)) {
      auto sp = l.find(' ');
      if (l.compare(sp + 1, 9, "+display ") == 0) out.emplace_back(std::stoi(l.substr(0, sp)), l.substr(sp + 10));
    }
    return out;
  }
  int pid(size_t i) const {
    wait_until([&] { return helpers().size() > i; }, 5s);
    auto h = helpers();
    return i < h.size() ? h[i].first : -1;
  }
  // The command lines a helper received.
  std::vector<std::string> lines(int pid) const {
    std::vector<std::string> out;
    std::istringstream in(testing::read_file(dir.path() / "lines"));
    std::string l, p = std::to_string(pid) + " ";
    while (std::getline(in, l)) {
      if (l.starts_with(p) && l.compare(p.size(), 9, "+display ") != 0) out.push_back(l.substr(p.size()));
    }
    return out;
  }
  size_t count(int pid, const std::string& line) const {
    auto ls = lines(pid);
    return size_t(std::count(ls.begin(), ls.end(), line));
  }
  bool got(int pid, const std::string& line, std::chrono::milliseconds within = 3s) const {
    return wait_until([&] { return count(pid, line) > 0; }, within);
  }
  void cue(int pid, const std::string& what) {
    auto path = dir.path() / ("cue-" + std::to_string(pid));
    int fd = -1;
    wait_until([&] { return (fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }, 5s, 5ms);
    ASSERT_GE(fd, 0) << "no cue pipe for " << pid;
    std::string l = what + "\n";
    for (size_t off = 0; off < l.size();) {
      ssize_t n = ::write(fd, l.data() + off, l.size() - off);
      if (n < 0 && errno == EAGAIN) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ASSERT_GT(n, 0);
      off += size_t(n);
    }
    ::close(fd);
  }
};

constexpr const char* kIdr = R"({"t":"idr"})";

struct Engine : ::testing::Test {
  FakeHelpers fake;
  testing::LogFile log;
  int changes = 0;             // [mu]
  std::vector<bool> controls;  // [mu]
  std::mutex mu;
  // Closed at the end: a viewer left open keeps its desktop, and the desktop its threads.
  std::vector<std::shared_ptr<Desktop>> made;

  void TearDown() override {
    for (auto& d : made) d->close();
    made.clear();
  }
  // The hooks run on the desktop's threads.
  int change_count() {
    std::lock_guard lk(mu);
    return changes;
  }
  std::vector<bool> control_calls() {
    std::lock_guard lk(mu);
    return controls;
  }

  std::shared_ptr<Desktop> desk(Desktop::Config c = {}) {
    c.name = c.name.empty() ? "test" : c.name;
    c.start = fake.start();
    c.log = log.logger();
    c.on_change = [this] {
      std::lock_guard lk(mu);
      ++changes;
    };
    c.on_control = [this](bool on) {
      std::lock_guard lk(mu);
      controls.push_back(on);
    };
    return made.emplace_back(Desktop::make(std::move(c)));
  }
  static std::shared_ptr<Viewer> watch(Desktop& d, const std::string& dev, const std::string& display = "",
                                       Options o = {}) {
    auto v = d.watch(Context::background(), dev, "phone " + dev, display, o);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? *v : nullptr;
  }
};

TEST_F(Engine, NinthViewerIsRefusedWhateverItsDisplay) {
  auto d = desk();
  std::vector<std::shared_ptr<Viewer>> vs;
  for (int i = 0; i < 8; ++i) vs.push_back(watch(*d, i < 2 ? "a" : "b" + std::to_string(i), i % 2 ? ":1" : ""));
  auto ninth = d->watch(Context::background(), "z", "z", ":2", {});
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(ninth.error().is(ErrTooMany));
  auto s = d->state();
  EXPECT_EQ(std::count(s.watching.begin(), s.watching.end(), "phone a"), 1);
  EXPECT_EQ(s.watching.size(), 7u);
  vs.back()->close();
  vs.back()->close();  // a second end does nothing
  EXPECT_TRUE(d->watch(Context::background(), "z", "z", ":2", {}));
  EXPECT_TRUE(wait_until([&] { return fake.helpers().size() == 3; }, 3s));
}

TEST_F(Engine, JoinSharesTheHelperAndForcesAKeyFrame) {
  auto d = desk();
  auto a = watch(*d, "a", "", {30, 3000, 1920});
  int pid = fake.pid(0);
  EXPECT_TRUE(fake.got(pid, R"({"fps":30,"kbps":3000,"maxw":1920,"t":"start"})"));
  fake.cue(pid, R"(I {"display":"7"})");
  auto first = a->next_for(3s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, kKindInfo);
  d->lag("a", 900);  // a key-frame request just now: the join is not held back by its spacing
  ASSERT_TRUE(fake.got(pid, kIdr));
  auto b = watch(*d, "b", "", {5, 200, 640});
  auto info = b->next_for(1s);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->payload(), R"({"display":"7"})");
  EXPECT_TRUE(wait_until([&] { return fake.count(pid, kIdr) == 2; }, 3s));
  EXPECT_EQ(fake.helpers().size(), 1u);
  EXPECT_EQ(fake.lines(pid).front(), R"({"fps":30,"kbps":3000,"maxw":1920,"t":"start"})");
}

TEST_F(Engine, LingeringFeedIsReusedWithTheSameOptionsAndRestartedWithOthers) {
  Desktop::Config c;
  c.linger = 300ms;
  auto d = desk(c);
  auto a = watch(*d, "a", "", {30, 0, 0});
  int first = fake.pid(0);
  a->close();
  auto b = watch(*d, "a", "", {30, 0, 0});
  EXPECT_EQ(fake.helpers().size(), 1u);
  b->close();
  auto e = watch(*d, "a", "", {10, 0, 0});
  int second = fake.pid(1);
  EXPECT_NE(first, second);
  EXPECT_TRUE(wait_until([&] { return !testing::process_alive(first); }, 3s));
  e->close();
  int before = change_count();
  EXPECT_TRUE(wait_until([&] { return !testing::process_alive(second); }, 3s));
  EXPECT_EQ(change_count(), before);  // the linger drop calls no hook
  EXPECT_EQ(fake.helpers().size(), 2u);
}

TEST_F(Engine, FullQueueGetsKeyFramesOnlyAndKeyRequestsAreSpaced) {
  auto d = desk();
  auto v = watch(*d, "a");
  int pid = fake.pid(0);
  fake.cue(pid, "V 1 10");
  for (int i = 0; i < 120; ++i) fake.cue(pid, "V 0 10");
  ASSERT_TRUE(fake.got(pid, kIdr));
  // Key frames keep meeting the full queue for a second: requests stay 400 ms apart.
  auto end = Clock::now() + 1s;
  while (Clock::now() < end) {
    fake.cue(pid, "V 1 10");
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_LE(fake.count(pid, kIdr), 3u);
  EXPECT_GE(fake.count(pid, kIdr), 2u);
  size_t n = 0;
  while (auto f = v->next_for(100ms)) ++n;
  EXPECT_EQ(n, kViewerBuffer);
  fake.cue(pid, "V 0 10");
  fake.cue(pid, "V 1 10");
  auto f = v->next_for(3s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->key());
}

TEST_F(Engine, StaleFrameSkipsToTheNextKeyAndSlowsTheFeed) {
  Desktop::Config c;
  c.tuning.stale_after = 50ms;
  auto d = desk(c);
  auto v = watch(*d, "a");
  int pid = fake.pid(0);
  fake.cue(pid, "V 1 10");  // a new viewer waits for a key frame
  auto key = v->next_for(3s);
  ASSERT_TRUE(key);
  EXPECT_TRUE(v->pass(*key));
  fake.cue(pid, "V 0 10");
  auto old = v->next_for(3s);
  ASSERT_TRUE(old);
  std::this_thread::sleep_for(120ms);
  EXPECT_FALSE(v->pass(*old));
  EXPECT_TRUE(fake.got(pid, R"({"kbps":1800,"t":"rate"})"));
  EXPECT_TRUE(fake.got(pid, kIdr));
  fake.cue(pid, "V 0 10");
  fake.cue(pid, "V 1 10");
  auto next = v->next_for(3s);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->key()) << "the reader offers only key frames to a skipping viewer";
  std::this_thread::sleep_for(120ms);
  EXPECT_TRUE(v->pass(*next)) << "a key frame is written however old";
  fake.cue(pid, "V 0 10");
  auto fresh = v->next_for(3s);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(v->pass(*fresh));
}

std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST_F(Engine, ClipboardGoesOnlyToTheControllerAtMostTwiceASecond) {
  auto d = desk();
  auto a = watch(*d, "a");
  auto b = watch(*d, "b");
  int pid = fake.pid(0);
  fake.cue(pid, "C " + hex("nobody"));
  fake.cue(pid, R"(E {"error":"x","message":"y"})");  // a marker: every viewer gets it
  for (auto& v : {a, b}) {
    auto f = v->next_for(3s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, kKindError) << "no clipboard without a controller";
  }
  ASSERT_TRUE(d->claim("a", "phone a", true));
  fake.cue(pid, "C " + hex("one\r\ntwo\rthree"));
  fake.cue(pid, "C " + hex("too soon"));
  fake.cue(pid, "C " + hex(std::string(kClipMax + 1, 'x')));
  fake.cue(pid, "C ff");
  std::this_thread::sleep_for(600ms);
  fake.cue(pid, "C " + hex("later"));
  fake.cue(pid, R"(E {"error":"x","message":"y"})");
  std::vector<std::string> got;
  while (auto f = a->next_for(3s)) {
    if (f->kind == kKindError) break;
    got.emplace_back(f->payload());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"one\ntwothree", "later"}));
  auto fb = b->next_for(3s);
  ASSERT_TRUE(fb);
  EXPECT_EQ(fb->kind, kKindError);
  EXPECT_EQ(log.text().find("helper=x"), log.text().rfind("helper=x")) << "one problem line per 10 s";
}

TEST_F(Engine, ControlChangesSendTheResetLinesOfTheDesktopsKind) {
  struct Case {
    const char* name;
    bool shared, resizable;
    std::vector<std::string> on_take_over, on_give_back;
  } cases[] = {
      {"mac", true, false,
       {R"({"on":false,"t":"clipsync"})", R"({"on":false,"t":"first"})"},
       {R"({"on":false,"t":"clipsync"})", R"({"on":false,"t":"first"})"}},
      {"sandbox", false, true,
       {R"({"on":false,"t":"clipsync"})"},
       {R"({"on":false,"t":"clipsync"})", R"({"h":0,"t":"resize","w":0})"}},
      {"remote", false, false, {R"({"on":false,"t":"clipsync"})"}, {R"({"on":false,"t":"clipsync"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHelpers fh;
    Desktop::Config cfg;
    cfg.name = c.name;
    cfg.shared = c.shared;
    cfg.resizable = c.resizable;
    cfg.start = fh.start();
    cfg.log = log.logger();
    std::vector<bool> ctl;
    cfg.on_control = [&](bool on) { ctl.push_back(on); };
    auto d = Desktop::make(cfg);
    EXPECT_TRUE(d->claim("a", "phone a", true).error().is(ErrNotWatching));
    auto a = watch(*d, "a");
    auto b = watch(*d, "b");
    int pid = fh.pid(0);
    ASSERT_TRUE(fh.got(pid, R"({"t":"start"})"));
    ASSERT_TRUE(d->claim("a", "phone a", true));
    ASSERT_TRUE(d->claim("b", "phone b", true));  // taken over without consent
    EXPECT_TRUE(d->input("a", "", {}).status.error().is(ErrNotClaimed));
    EXPECT_TRUE(d->claim("a", "phone a", false));  // not the holder: nothing happens
    ASSERT_TRUE(d->claim("b", "phone b", false));
    auto resets = [&] {
      auto ls = fh.lines(pid);
      std::erase(ls, kIdr);  // the second viewer's join asks for a key frame
      return ls;
    };
    std::vector<std::string> want{R"({"t":"start"})"};
    want.insert(want.end(), c.on_take_over.begin(), c.on_take_over.end());  // nobody → a
    want.insert(want.end(), c.on_take_over.begin(), c.on_take_over.end());  // a → b
    want.insert(want.end(), c.on_give_back.begin(), c.on_give_back.end());  // b → nobody
    EXPECT_TRUE(wait_until([&] { return resets().size() >= want.size(); }, 3s));
    EXPECT_EQ(resets(), want);
    EXPECT_EQ(ctl, (std::vector<bool>{true, false}));
    EXPECT_NE(log.text().find("control=taken device=\"phone b\" from=\"phone a\""), std::string::npos);
    // The holder's last viewer ends: control is released with the same lines.
    ASSERT_TRUE(d->claim("a", "phone a", true));
    a->close();
    want.insert(want.end(), c.on_take_over.begin(), c.on_take_over.end());
    want.insert(want.end(), c.on_give_back.begin(), c.on_give_back.end());
    EXPECT_TRUE(wait_until([&] { return resets().size() >= want.size(); }, 3s));
    EXPECT_EQ(resets(), want);
    EXPECT_EQ(ctl, (std::vector<bool>{true, false, true, false}));
    EXPECT_EQ(d->state().control, "");
    b->close();
    d->close();
  }
}

TEST_F(Engine, InputReachesTheHolderOnlyByEitherDisplayName) {
  Desktop::Config c;
  c.shared = true;
  auto d = desk(c);
  auto a = watch(*d, "a");
  int pid = fake.pid(0);
  fake.cue(pid, R"(I {"display":"42"})");
  ASSERT_TRUE(a->next_for(3s));
  ASSERT_TRUE(d->claim("a", "phone a", true));
  Event move;
  move.t = "move";
  move.x = 0.5;
  move.y = 0.5;
  Event resize;
  resize.t = "resize";
  Event first;
  first.t = "first";
  first.on = true;
  Event bad;
  bad.t = "click";
  bad.b = "Left";
  int before = change_count();
  auto r = d->input("a", "42", {move, resize, bad, first});
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.lines, 2);  // the resize is skipped on this desktop, the bad click refused
  EXPECT_TRUE(d->state().phone_first);
  EXPECT_EQ(change_count(), before + 1);
  EXPECT_EQ(d->input("a", "", {first}).lines, 1);
  EXPECT_EQ(change_count(), before + 1) << "the same value again changes nothing";
  EXPECT_TRUE(d->input("a", "9", {move}).status.error().is(ErrNotWatching));
  EXPECT_TRUE(fake.got(pid, R"({"t":"move","x":0.5,"y":0.5})"));
  // The helper records lines as it reads them, so the second batch's line may still be on its way.
  EXPECT_TRUE(wait_until([&] { return fake.count(pid, R"({"on":true,"t":"first"})") == 2u; }, 3s))
      << fake.count(pid, R"({"on":true,"t":"first"})");
}

TEST_F(Engine, BitrateStepsDownToTheFloorAndBackUpToWhatWasAsked) {
  Desktop::Config c;
  c.tuning.rate_rest = 100ms;
  c.tuning.rate_step = 50ms;
  auto d = desk(c);
  auto v = watch(*d, "a");
  int pid = fake.pid(0);
  ASSERT_TRUE(fake.got(pid, R"({"t":"start"})"));
  d->lag("a", 499);
  std::vector<std::string> down;
  for (int kbps : {1800, 1080, 648, 400}) {
    d->lag("a", 500);
    d->lag("a", 5000);  // within a second of the last: nothing
    down.push_back(fmt::format(R"({{"kbps":{},"t":"rate"}})", kbps));
    ASSERT_TRUE(fake.got(pid, down.back())) << kbps;
    std::this_thread::sleep_for(1010ms);
  }
  d->lag("a", 500);
  ASSERT_TRUE(wait_until([&] { return fake.count(pid, kIdr) == 5; }, 3s)) << "at the floor only a key frame";
  // A key frame brings the viewer back; then each frame may raise the rate one step.
  fake.cue(pid, "V 1 10");
  std::this_thread::sleep_for(150ms);
  std::vector<std::string> up;
  for (int kbps : {520, 676, 878, 1141, 1483, 1927, 2505, 3000}) {
    fake.cue(pid, "V 0 10");
    up.push_back(fmt::format(R"({{"kbps":{},"t":"rate"}})", kbps));
    ASSERT_TRUE(fake.got(pid, up.back())) << kbps;
    std::this_thread::sleep_for(60ms);
  }
  for (int i = 0; i < 3; ++i) {
    fake.cue(pid, "V 0 10");
    std::this_thread::sleep_for(60ms);
  }
  std::vector<std::string> rates;
  for (auto& l : fake.lines(pid)) {
    if (l.find("rate") != std::string::npos) rates.push_back(l);
  }
  down.insert(down.end(), up.begin(), up.end());
  EXPECT_EQ(rates, down) << "no step past the bitrate the feed was opened with";
  v->close();
}

TEST_F(Engine, HelperExitEndsTheViewersButNotControl) {
  auto d = desk();
  auto a = watch(*d, "a");
  auto b = watch(*d, "b");
  int pid = fake.pid(0);
  ASSERT_TRUE(d->claim("a", "phone a", true));
  int before = change_count();
  fake.cue(pid, "exit");
  for (auto& v : {a, b}) EXPECT_FALSE(v->next_for(5s));
  EXPECT_TRUE(wait_until([&] { return change_count() > before; }, 3s));
  EXPECT_EQ(d->state().control, "phone a");
  EXPECT_TRUE(d->input("a", "", {}).status.error().is(ErrNotWatching));
  std::string text = log.text();
  EXPECT_EQ(text.find("feed=ended"), text.rfind("feed=ended"));
  EXPECT_NE(text.find("feed=ended"), std::string::npos);
  a->close();  // the feed is gone already: nothing more happens
  EXPECT_EQ(control_calls(), (std::vector<bool>{true}));
}

TEST_F(Engine, StopAllAndClose) {
  auto d = desk();
  auto a = watch(*d, "a");
  ASSERT_TRUE(d->claim("a", "phone a", true));
  d->stop_all();
  EXPECT_FALSE(a->next_for(1s));
  EXPECT_EQ(control_calls(), (std::vector<bool>{true, false}));
  auto again = watch(*d, "a");
  EXPECT_EQ(fake.pid(1) > 0, true);
  d->close();
  auto after = d->watch(Context::background(), "a", "a", "", {});
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(ErrStopped));
}

TEST_F(Engine, HelperThatFailsToStartEndsItsWatch) {
  Desktop::Config c;
  c.name = "test";
  c.log = log.logger();
  c.start = command([](const std::string&) { return std::vector<std::string>{"/nonexistent/helper"}; });
  auto d = Desktop::make(c);
  auto v = d->watch(Context::background(), "a", "a", "", {});
  ASSERT_FALSE(v);
  EXPECT_NE(log.text().find("result=\"helper did not start\""), std::string::npos);
  EXPECT_TRUE(d->state().watching.empty());
}

TEST(ScreenCommand, CloseEndsAHelperThatIgnoresTheEndOfItsInput) {
  FakeHelpers fake;
  testing::write_file(fake.dir.path() / "ignore-eof", "");
  auto h = fake.start()(Context::background(), "");
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->send(R"({"t":"start"})"));
  int pid = fake.pid(0);
  auto t0 = Clock::now();
  ASSERT_TRUE((*h)->close());
  EXPECT_GE(Clock::now() - t0, 900ms);
  EXPECT_FALSE(testing::process_alive(pid));
  EXPECT_TRUE((*h)->close());
  EXPECT_TRUE((*h)->send("{}").error().is(ErrStopped));
}

TEST(ScreenCommand, CloseEndsAHelperThatStoppedReadingItsInput) {
  auto h = command([](const std::string&) { return std::vector<std::string>{"/bin/sleep", "100"}; })(Context::background(), "");
  ASSERT_TRUE(h);
  std::atomic<bool> stuck_ended{false};
  std::thread sender([&] {
    std::string line(4096, 'x');
    while ((*h)->send(line)) {
    }
    stuck_ended = true;
  });
  std::this_thread::sleep_for(300ms);  // the pipe is full and a send waits in its write
  auto t0 = Clock::now();
  ASSERT_TRUE((*h)->close());
  EXPECT_LT(Clock::now() - t0, 4s);
  sender.join();
  EXPECT_TRUE(stuck_ended);
}

TEST(ScreenSwitch, OffUntilSwitchedOn) {
  testing::TempDir dir;
  EXPECT_FALSE(on(dir.path()));
  ASSERT_TRUE(set_on(dir.path() / "a" / "b", true));
  EXPECT_EQ(testing::read_file(dir.path() / "a" / "b" / "screen.json"), R"({"on":true})");
  EXPECT_TRUE(on(dir.path() / "a" / "b"));
  ASSERT_TRUE(set_on(dir.path() / "a" / "b", false));
  EXPECT_FALSE(on(dir.path() / "a" / "b"));
  // Damaged: off, and the file set aside whole; switching writes a new one.
  testing::write_file(dir.path() / "screen.json", "{on");
  EXPECT_FALSE(on(dir.path()));
  std::vector<std::filesystem::path> kept;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename().string().starts_with("screen.json.damaged-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::read_file(kept[0]), "{on");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "screen.json"));
  ASSERT_TRUE(set_on(dir.path(), true));
  EXPECT_TRUE(on(dir.path()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 3)
      << "a, the copy and screen.json, no temporary";
}

}  // namespace
}  // namespace tolvo::screen
