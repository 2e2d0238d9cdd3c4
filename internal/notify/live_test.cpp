#include "internal/notify/live.hpp"

#include <gtest/gtest.h>

namespace tolvo::notify {
namespace {

using namespace std::chrono_literals;

struct Conn {
  std::vector<std::string> frames;
  Status result;
  std::optional<Context::Clock::duration> left;
  LiveLink::Write write() {
    return [this](const Context& limit, const std::string& text) -> Status {
      left = limit.remaining();
      if (result) frames.push_back(text);
      return result;
    };
  }
};

TEST(LiveLink, SendsOnTheCurrentSessionOnly) {
  LiveLink live;
  const Push push{.token = "ab", .env = "sandbox", .sealed = "c2Vh", .collapse = "acp-1", .category = "prompt"};
  EXPECT_FALSE(live.send_push(push));
  EXPECT_FALSE(live.send_activity("at", "sandbox", {{"needs", 1}}, 9));

  Conn a, b;
  live.set(1, a.write(), "");
  ASSERT_TRUE(live.send_activity("at", "sandbox", {{"needs", 2}}, 9));
  EXPECT_EQ(a.frames.back(),
            "{\"t\":\"activity\",\"token\":\"at\",\"env\":\"sandbox\",\"state\":{\"needs\":2,\"working\":0,\"done\":0},"
            "\"stale\":9}");
  ASSERT_TRUE(a.left);
  EXPECT_LE(*a.left, kPushWait);
  EXPECT_GT(*a.left, kPushWait - 1s);

  // B replaces A; A's late end leaves B.
  live.set(2, b.write(), "c0");
  live.drop(1);
  ASSERT_TRUE(live.send_push(push));
  EXPECT_EQ(b.frames.back(), push_frame(push));
  ASSERT_TRUE(live.send_activity("at", "sandbox", {}, 9));
  EXPECT_NE(b.frames.back().find("\"computerId\":\"c0\""), std::string::npos);
  EXPECT_EQ(a.frames.size(), 1u);

  b.result = fail("write: closed");
  EXPECT_FALSE(live.send_push(push));
  live.drop(2);
  b.result = {};
  EXPECT_FALSE(live.send_push(push));
  EXPECT_EQ(b.frames.size(), 2u);
}

}  // namespace
}  // namespace tolvo::notify
