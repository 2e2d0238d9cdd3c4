#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "internal/screen/screen.hpp"

namespace tolvo::screen {
namespace {

class StringReader : public ByteReader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  Result<size_t> read(char* p, size_t n) override {
    n = std::min(n, s_.size() - at_);
    std::copy_n(s_.data() + at_, n, p);
    at_ += n;
    return n;
  }
  size_t at_ = 0;

 private:
  std::string s_;
};

TEST(ScreenFrames, ReadsWhatItWritesAndKeepsTheLimits) {
  std::string wire;
  auto sink = [&](std::string_view b) -> Status {
    wire.append(b);
    return {};
  };
  ASSERT_TRUE(write_frame(sink, Frame::make(kKindVideo, std::string("\x01" "abc", 4))));
  ASSERT_TRUE(write_frame(sink, Frame::make(kKindInfo, "")));
  EXPECT_EQ(wire.substr(0, 5), std::string("V\0\0\0\x04", 5));
  StringReader r(wire);
  auto a = read_frame(r);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->key());
  EXPECT_EQ(a->payload(), std::string("\x01" "abc", 4));
  auto b = read_frame(r);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind, kKindInfo);
  EXPECT_TRUE(b->payload().empty());
  auto end = read_frame(r);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().is(ErrEnd));

  StringReader cut(std::string("V\0\0", 3));
  EXPECT_TRUE(read_frame(cut).error().is(ErrUnexpectedEnd));

  std::string most = frame_header(kKindVideo, kMaxFrame) + std::string(kMaxFrame, 'x');
  StringReader big(most);
  EXPECT_TRUE(read_frame(big));
  StringReader over(frame_header(kKindVideo, kMaxFrame + 1) + "xyz");
  auto o = read_frame(over);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().message(), "screen: frame too large");
  EXPECT_EQ(over.at_, 5u);  // nothing of the payload was read
}

TEST(ScreenOptions, StartLine) {
  struct Case {
    Options o;
    std::string want;
  } cases[] = {
      {{0, 0, 0}, R"({"t":"start"})"},
      {{30, 3000, 1920}, R"({"fps":30,"kbps":3000,"maxw":1920,"t":"start"})"},
      {{500, 50, 10000}, R"({"fps":60,"kbps":200,"maxw":7680,"t":"start"})"},
      {{-1, 90000, 100}, R"({"kbps":20000,"maxw":320,"t":"start"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.o.start(), c.want);
}

Event ev(std::string t) {
  Event e;
  e.t = std::move(t);
  return e;
}

TEST(ScreenEvents, Lines) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  auto move = [](std::optional<double> x, std::optional<double> y) {
    Event e = ev("move");
    e.x = x;
    e.y = y;
    return e;
  };
  auto click = [](std::string b, int64_t n) {
    Event e = ev("click");
    e.b = std::move(b);
    e.n = n;
    return e;
  };
  auto scroll = [](double dx, double dy, std::string ph, std::string mo) {
    Event e = ev("scroll");
    e.dx = dx;
    e.dy = dy;
    e.ph = std::move(ph);
    e.mo = std::move(mo);
    return e;
  };
  auto press = [](std::string k, std::vector<std::string> mods) {
    Event e = ev("press");
    e.k = std::move(k);
    e.mods = std::move(mods);
    return e;
  };
  auto text = [](std::string t, std::string s) {
    Event e = ev(std::move(t));
    e.s = std::move(s);
    return e;
  };
  auto resize = [](int64_t w, int64_t h) {
    Event e = ev("resize");
    e.w = w;
    e.h = h;
    return e;
  };
  auto onoff = [](std::string t, std::optional<bool> on) {
    Event e = ev(std::move(t));
    e.on = on;
    return e;
  };
  Event down = ev("down");
  down.b = "middle";
  struct Case {
    Event e;
    std::optional<std::string> want;
  } cases[] = {
      {move(-0.5, 2), R"({"t":"move","x":0,"y":1})"},
      {move(0.25, 0.5), R"({"t":"move","x":0.25,"y":0.5})"},
      {move(0.5, std::nullopt), std::nullopt},
      {move(nan, 0.5), std::nullopt},
      {move(inf, 0.5), std::nullopt},
      {down, R"({"b":"middle","t":"down"})"},
      {click("left", 0), R"({"b":"left","n":1,"t":"click"})"},
      {click("left", 7), R"({"b":"left","n":3,"t":"click"})"},
      {click("Left", 1), std::nullopt},
      {scroll(10000, 0, "", ""), R"({"dx":10000,"dy":0,"t":"scroll"})"},
      {scroll(10000.5, 0, "", ""), std::nullopt},
      {scroll(0, 0, "ended", ""), R"({"dx":0,"dy":0,"ph":"ended","t":"scroll"})"},
      {scroll(0, -1.5, "", "end"), R"({"dx":0,"dy":-1.5,"mo":"end","t":"scroll"})"},
      {scroll(0, 0, "", ""), std::nullopt},
      {scroll(1, 0, "began", "begin"), std::nullopt},
      {scroll(1, 0, "start", ""), std::nullopt},
      {press("Return", {}), R"({"k":"return","mods":[],"t":"press"})"},
      {press("F5", {}), R"({"k":"f5","mods":[],"t":"press"})"},
      {press("A", {"cmd", "cmd", "shift"}), R"({"k":"A","mods":["cmd","shift"],"t":"press"})"},
      {press("\xc3\xa9", {}), R"({"k":"é","mods":[],"t":"press"})"},
      {press("ab", {}), std::nullopt},
      {press(" ", {}), std::nullopt},
      {press("space", {}), R"({"k":"space","mods":[],"t":"press"})"},
      {press("a", {"Cmd"}), std::nullopt},
      {press("\xef\xbf\xbd", {}), std::nullopt},
      {text("text", "a\tb\nc"), R"({"s":"abc","t":"text"})"},
      {text("text", "a \xe2\x82\xac\xff"), R"({"s":"a €","t":"text"})"},
      {text("text", "\t\r\n\x7f"), std::nullopt},
      {text("clip", "a\r\nb\rc"), R"({"s":"a\nbc","t":"clip"})"},
      {text("clip", ""), R"({"s":"","t":"clip"})"},
      {text("clip", "\xff"), std::nullopt},
      {onoff("clipsync", true), R"({"on":true,"t":"clipsync"})"},
      {onoff("first", false), R"({"on":false,"t":"first"})"},
      {onoff("first", std::nullopt), std::nullopt},
      {resize(0, 0), R"({"h":0,"t":"resize","w":0})"},
      {resize(481, 2000), R"({"h":2000,"t":"resize","w":480})"},
      {resize(2560, 2560), R"({"h":2560,"t":"resize","w":2560})"},
      {resize(479, 600), std::nullopt},
      {resize(0, 600), std::nullopt},
      {ev("wiggle"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.line(), c.want) << c.e.t << " " << c.want.value_or("(refused)");
  }
}

TEST(ScreenEvents, LongTextsAreCutOrRefused) {
  Event t = ev("text");
  t.s = std::string(2500, 'a');
  EXPECT_EQ(t.line(), R"({"s":")" + std::string(2000, 'a') + R"(","t":"text"})");
  Event c = ev("clip");
  c.s = std::string(kClipMax, 'b');
  EXPECT_TRUE(c.line());
  c.s.push_back('b');
  EXPECT_FALSE(c.line());
}

}  // namespace
}  // namespace tolvo::screen
