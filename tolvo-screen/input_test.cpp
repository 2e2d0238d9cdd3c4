// The phone's input on an Xvfb display, as a window over the screen receives it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <xcb/xcb.h>

#include "lib/testing/testing.hpp"
#include "tolvo-screen/tests/observer.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::helper::test {
namespace {

using E = XEvent;

template <class T>
struct Case {
  const char* line;
  std::vector<T> want;
};

class HelperInput : public XSuite {
 protected:
  void SetUp() override {
    XSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    observer_ = std::make_unique<Observer>(x_->display());
    ASSERT_TRUE(observer_->ok());
    helper_ = std::make_unique<Helper>(std::vector<std::string>{"stream"}, std::vector<std::string>{x_->env()});
    helper_->send(R"({"t":"start","maxw":320})");
    ASSERT_GE(helper_->wait_kind('V'), 0);
  }
  // Sends the lines, then a move to the top left corner, and answers the events before it.
  std::vector<E> apply(const std::vector<std::string>& lines) {
    observer_->clear();
    for (const auto& l : lines) helper_->send(l);
    helper_->send(R"({"t":"move","x":0,"y":0})");
    EXPECT_TRUE(testing::wait_until(
        [&] {
          auto ev = observer_->events();
          return !ev.empty() && ev.back().type == E::Motion && ev.back().x == 0 && ev.back().y == 0;
        },
        testing::slack(std::chrono::milliseconds(10000))));
    auto ev = observer_->events();
    if (!ev.empty()) ev.pop_back();
    return ev;
  }
  static std::vector<int> buttons(const std::vector<E>& ev) {
    std::vector<int> out;
    for (const auto& e : ev) {
      if (e.type == E::Press) out.push_back(e.button);
      if (e.type == E::Release) out.push_back(-e.button);
    }
    return out;
  }
  static std::vector<int64_t> keys(const std::vector<E>& ev) {
    std::vector<int64_t> out;
    for (const auto& e : ev) {
      if (e.type == E::KeyDown) out.push_back(e.keysym);
      if (e.type == E::KeyUp) out.push_back(-static_cast<int64_t>(e.keysym));
    }
    return out;
  }
  // Each case's lines give the events that read(events) answers.
  template <class T, class Read>
  void check(const std::vector<Case<T>>& cases, Read read) {
    for (const auto& c : cases) EXPECT_EQ(read(apply({c.line})), c.want) << c.line;
  }
  std::unique_ptr<Observer> observer_;
  std::unique_ptr<Helper> helper_;
};

TEST_F(HelperInput, PointerMovesDragsAndClicks) {
  helper_->send(R"({"t":"first","on":true})");
  auto ev = apply({R"({"t":"move","x":1,"y":1})", R"({"t":"move","x":0.5})"});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].x, 1919);
  EXPECT_EQ(ev[0].y, 1079);
  EXPECT_EQ(ev[1].x, 959);
  EXPECT_EQ(ev[1].y, 539);

  // A drag is a move with the button held.
  ev = apply({R"({"t":"down"})", R"({"t":"move","x":0.25,"y":0.25})", R"({"t":"up","b":"left"})"});
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, E::Press);
  EXPECT_EQ(ev[1].type, E::Motion);
  EXPECT_NE(ev[1].state & XCB_BUTTON_MASK_1, 0);
  EXPECT_EQ(ev[2].type, E::Release);

  check<int>({
      {R"({"t":"click","n":2})", {1, -1, 1, -1}},
      {R"({"t":"click","n":7,"b":"right"})", {3, -3, 3, -3, 3, -3}},
      {R"({"t":"click","n":-2,"b":"middle"})", {2, -2}},
      {R"({"t":"click","n":"2"})", {1, -1}},
  }, buttons);
}

TEST_F(HelperInput, WheelClicksKeepTheirRemainders) {
  helper_->send(R"({"t":"first","on":true})");
  check<int>({
      {R"({"t":"scroll","dy":100})", {5, -5, 5, -5}},
      {R"({"t":"scroll","dy":25})", {5, -5}},  // 20 were left over
      {R"({"t":"scroll","dy":-45,"ph":"changed"})", {4, -4}},  // 5 left over
      {R"({"t":"scroll","dx":-80})", {6, -6, 6, -6}},
      {R"({"t":"scroll","dx":39})", {}},
      {R"({"t":"scroll","dy":1e12})", {}},  // no 32-bit wheel value holds it
      {R"({"t":"scroll","dx":1})", {7, -7}},  // 39 + 1
  }, buttons);
}

TEST_F(HelperInput, KeysWithModifiersCaseAndText) {
  helper_->send(R"({"t":"first","on":true})");
  check<int64_t>({
      {R"({"t":"press","k":"a","mods":["ctrl","fn"]})", {0xFFE3, 0x61, -0x61, -0xFFE3}},
      {R"({"t":"press","k":"A"})", {0xFFE1, 0x41, -0x41, -0xFFE1}},
      {R"({"t":"press","k":"return"})", {0xFF0D, -0xFF0D}},
      {R"({"t":"press","k":"!"})", {0xFFE1, 0x21, -0x21, -0xFFE1}},
      {R"({"t":"press","k":"é","mods":["shift"]})", {0xFFE1, 0xE9, -0xE9, -0xFFE1}},
      {R"({"t":"press","k":"Up"})", {0xFFE1, 0x55, -0x55, -0xFFE1, 0x70, -0x70}},  // not a key name: typed
      {R"({"t":"text","s":"Ça\n"})", {0xC7, -0xC7, 0x61, -0x61, 0xFF0D, -0xFF0D}},
      {R"({"t":"text","s":"🇩🇪ü"})", {0x0101F1E9, -0x0101F1E9, 0x0101F1EA, -0x0101F1EA, 0xFC, -0xFC}},
  }, keys);
}

TEST_F(HelperInput, LocalUseHoldsThePhoneBackUnlessItComesFirst) {
  // The hold lasts 2 s from the local move; a loaded machine can take longer than that between
  // the move and the phone's click, so such a round proves nothing and is run again.
  auto count_errors = [&] {
    int n = 0;
    for (const auto& f : helper_->frames()) n += f.kind == 'E';
    return n;
  };
  for (int round = 0;; ++round) {
    ASSERT_LT(round, 4) << "no round finished within the hold";
    helper_->send(R"({"t":"first","on":false})");
    const int errors_before = count_errors();
    // The display's own user moves the mouse.
    const auto local = std::chrono::steady_clock::now();
    ASSERT_EQ(x_->run({"xdotool", "mousemove", std::to_string(100 + round), "100"}).exit.code, 0);
    // The observer sees the local move before anything else is counted, so that a late one is
    // not taken for the phone's.
    ASSERT_TRUE(testing::wait_until(
        [&] {
          for (const auto& e : observer_->events())
            if (e.type == E::Motion && e.x == 100 + round && e.y == 100) return true;
          return false;
        },
        testing::slack(std::chrono::milliseconds(10000))));
    helper_->send(R"({"t":"move","x":1,"y":1})");
    int seen = 0;
    int warned = helper_->wait_for([&](const Frame& f) { return f.kind == 'E' && ++seen > errors_before; });
    ASSERT_GE(warned, 0);
    EXPECT_EQ(helper_->frames()[warned].json()["error"], "local_input");
    helper_->send(R"({"t":"click"})");
    if (std::chrono::steady_clock::now() - local > std::chrono::milliseconds(1200)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the hold and the warning lapse
      continue;
    }
    // Phone first: the same move goes through, and the dropped ones never came.
    helper_->send(R"({"t":"first","on":true})");
    auto ev = apply({R"({"t":"move","x":1,"y":1})"});
    ASSERT_EQ(ev.size(), 1u) << "dropped input reached the display";
    EXPECT_EQ(ev[0].x, 1919);
    EXPECT_EQ(count_errors() - errors_before, 1) << "warned more than once within 2 s";
    break;
  }
}

TEST(HelperInputGrant, WithoutXtestOneWarningAndNothingPosted) {
  REQUIRE_PROGRAMS("Xvfb", "xclip");
  XServer x({.w = 640, .h = 480, .extra = {"-extension", "XTEST"}});
  ASSERT_TRUE(x.ok());
  Helper h({"stream"}, {x.env()});
  h.send(R"({"t":"start"})");
  ASSERT_GE(h.wait_kind('I'), 0);
  EXPECT_EQ(h.frames()[0].json()["input"], false);
  for (int i = 0; i < 100; ++i) h.send(R"({"t":"click"})");
  h.send(R"({"t":"clip","s":"last"})");  // handled on the same thread after the clicks
  ASSERT_TRUE(testing::wait_until([&] { return x.run({"xclip", "-o", "-selection", "clipboard"}).out == "last"; },
                                  testing::slack(std::chrono::milliseconds(10000))));
  h.close_input();
  EXPECT_EQ(h.wait_exit().code, 0);
  std::vector<std::string> errors;
  for (const auto& f : h.frames()) {
    if (f.kind == 'E') errors.push_back(f.json()["error"]);
  }
  EXPECT_EQ(errors, std::vector<std::string>{"input_permission"});
}

}  // namespace
}  // namespace tolvo::helper::test
