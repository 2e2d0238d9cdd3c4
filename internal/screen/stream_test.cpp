// A desktop over the real screen helper on an X server of its own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/screen/screen.hpp"
#include "lib/json/json.hpp"
#include "lib/testing/testing.hpp"
#include "tolvo-screen/tests/support.hpp"

namespace tolvo::screen {
namespace {

using namespace std::chrono_literals;

TEST(ScreenStream, TwoViewersOfTheHelperOnXvfbAndAMoveThatLands) {
  REQUIRE_PROGRAMS("Xvfb", "xdotool");
  helper::test::XServer x({.w = 640, .h = 480});
  ASSERT_TRUE(x.ok());
  testing::LogFile log;
  Desktop::Config c;
  c.name = "mac";
  c.shared = true;
  c.log = log.logger();
  auto bin = testing::tolvo_binary("tolvo-screen").string();
  c.start = command([&](const std::string&) { return std::vector<std::string>{"/usr/bin/env", x.env(), bin, "stream"}; });
  auto d = Desktop::make(c);
  auto first_key = [](Viewer& v, std::string* info) {
    auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      auto f = v.next_for(1s);
      if (!f) continue;
      EXPECT_NE(f->kind, kKindError) << f->payload();
      if (f->kind == kKindInfo && info) *info = std::string(f->payload());
      if (f->kind == kKindVideo) return f->key() && v.pass(*f);
    }
    return false;
  };
  auto a = d->watch(Context::background(), "a", "phone a", "", {30, 1000, 640});
  ASSERT_TRUE(a) << a.error().message();
  std::string info;
  EXPECT_TRUE(first_key(**a, &info)) << "the first video a viewer gets is a key frame";
  auto j = nlohmann::json::parse(info, nullptr, false);
  ASSERT_TRUE(j.is_object()) << info;
  EXPECT_EQ(j["w"], 640);
  auto b = d->watch(Context::background(), "b", "phone b", "", {});
  ASSERT_TRUE(b);
  std::string replayed;
  EXPECT_TRUE(first_key(**b, &replayed)) << "a join is answered with a key frame";
  EXPECT_EQ(replayed, info);

  ASSERT_TRUE(d->claim("b", "phone b", true));
  Event move;
  move.t = "move";
  move.x = 0.25;
  move.y = 0.5;
  Event first;  // the display's own user is not to hold the phone back
  first.t = "first";
  first.on = true;
  // Input may name the concrete display the info frame gave.
  auto sent = d->input("b", json::string_or_empty(j, "display"), {first, move});
  ASSERT_TRUE(sent.status) << sent.status.error().message();
  EXPECT_EQ(sent.lines, 2);
  EXPECT_TRUE(d->state().phone_first);
  auto near_target = [&] {
    int px = -1, py = -1;
    std::sscanf(x.run({"xdotool", "getmouselocation"}).out.c_str(), "x:%d y:%d", &px, &py);
    return std::abs(px - 160) <= 1 && std::abs(py - 240) <= 1;
  };
  EXPECT_TRUE(testing::wait_until(near_target, 5s, 100ms)) << x.run({"xdotool", "getmouselocation"}).out;
  (*a)->close();
  (*b)->close();
  d->close();
}

}  // namespace
}  // namespace tolvo::screen
