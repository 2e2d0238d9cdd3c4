// The update area on the link: its own checks begin when the link starts, 8 s in and then
// every 4 h, whatever the link does meanwhile.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/link/testing/link_fixture.hpp"
#include "Tolvo_Companion/core/update/area.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using testing::Canned;

class Area : public testing::LinkFixture {
 protected:
  UpdateArea area_{bridge_};
};

TEST_F(Area, ChecksOnItsOwnEightSecondsInThenEveryFourHours) {
  fake_.answer("GET /healthz", Canned{.status = 200});
  fake_.answer("GET /companion/status", Canned{.status = 200, .body = R"({"on":true})"});
  settle();
  EXPECT_EQ(area_.update_checks(), 0);  // nothing before the link starts
  bridge_.start();
  bridge_.start();
  ASSERT_FALSE(drive([] { return false; }, 20s));
  EXPECT_EQ(area_.update_checks(), 1);
  ex_.advance(4h - 30s);
  EXPECT_EQ(area_.update_checks(), 1);
  ex_.advance(30s);
  EXPECT_EQ(area_.update_checks(), 2);
}

}  // namespace
}  // namespace tolvo::companion
