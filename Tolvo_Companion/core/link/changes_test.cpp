#include "Tolvo_Companion/core/link/changes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tolvo::companion {
namespace {

TEST(Changes, EveryFollowerHearsInOrderUntilItsHandleGoes) {
  Changes c;
  std::string heard;
  auto a = c.follow([&] { heard += "a"; });
  std::optional<Changes::Follow> b = c.follow([&] { heard += "b"; });
  c.tell();
  EXPECT_EQ(heard, "ab");
  b.reset();
  c.tell();
  EXPECT_EQ(heard, "aba");
  EXPECT_EQ(c.followers(), 1u);

  // A moved handle keeps the follow; the emptied one ends nothing.
  Changes::Follow moved = std::move(a);
  a.end();
  c.tell();
  EXPECT_EQ(heard, "abaa");
  moved = Changes::Follow();
  c.tell();
  EXPECT_EQ(heard, "abaa");
  EXPECT_EQ(c.followers(), 0u);
}

TEST(Changes, FollowsMadeOrEndedWhileTellingTakeEffectAtOnceOrNext) {
  Changes c;
  std::string heard;
  Changes::Follow late, second;
  auto first = c.follow([&] {
    heard += "1";
    second.end();  // skipped in this very telling
    if (c.followers() < 2) late = c.follow([&] { heard += "L"; });
  });
  second = c.follow([&] { heard += "2"; });
  c.tell();
  EXPECT_EQ(heard, "1");  // the late one hears from the next change on
  c.tell();
  EXPECT_EQ(heard, "11L");
}

TEST(Changes, AHandleThatOutlivesItsSignalDoesNothing) {
  Changes::Follow kept;
  {
    Changes c;
    kept = c.follow([] {});
  }
  kept.end();  // no signal left: nothing to touch
  SUCCEED();
}

}  // namespace
}  // namespace tolvo::companion
