#include <gtest/gtest.h>

#include <thread>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo {
namespace {

inline const Error ErrBusy = Error::sentinel("acp: busy");

TEST(Error, WrapChainKeepsSentinelIdentity) {
  Error outer = Error::wrapf(Error::wrap("queue", ErrBusy), "acp: start {}", "claude");
  EXPECT_EQ(outer.message(), "acp: start claude: queue: acp: busy");
  EXPECT_TRUE(outer.is(ErrBusy));
  Error lookalike("acp: busy");
  EXPECT_FALSE(lookalike.is(ErrBusy));
  EXPECT_FALSE(ErrBusy.is(lookalike));
  Error copy = ErrBusy;
  EXPECT_TRUE(copy.is(ErrBusy));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "queue: acp: busy");
  EXPECT_TRUE(Error::with_text("Busy now.", ErrBusy).is(ErrBusy));
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  auto root = Context::background().child();
  auto kid = root.child();
  auto grandkid = kid.with_timeout(std::chrono::hours(1));
  int calls = 0;
  auto cb = grandkid.on_done([&] { ++calls; });
  EXPECT_FALSE(grandkid.done());
  root.cancel();
  EXPECT_TRUE(kid.done());
  EXPECT_TRUE(grandkid.done());
  EXPECT_TRUE(grandkid.err()->is(ErrCanceled));
  EXPECT_EQ(calls, 1);
  // A child of an ended context is born ended.
  EXPECT_TRUE(kid.child().done());
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineEndsWaitsAndFiresCallbacks) {
  auto ctx = Context::background().with_timeout(std::chrono::milliseconds(50));
  std::atomic<bool> fired{false};
  auto cb = ctx.on_done([&] { fired = true; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ctx.wait_for(std::chrono::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(ctx.err()->is(ErrDeadline));
  tolvo::testing::wait_until([&] { return fired.load(); }, std::chrono::milliseconds(500),
                             std::chrono::milliseconds(5));
  EXPECT_TRUE(fired);
  // The child's deadline never lies past the parent's.
  auto p = Context::background().with_timeout(std::chrono::seconds(1));
  auto c = p.with_timeout(std::chrono::hours(1));
  EXPECT_EQ(*c.deadline(), *p.deadline());
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto ctx = Context::background().child();
  int calls = 0;
  { auto cb = ctx.on_done([&] { ++calls; }); }
  ctx.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Time, Rfc3339RoundTrip) {
  using namespace std::chrono;
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"},
      {"2026-01-02T03:04:05.120Z", "2026-01-02T03:04:05.12Z"},
      {"2026-01-02T03:04:05.123456789Z", "2026-01-02T03:04:05.123456789Z"},
      {"2026-01-02T05:04:05+02:00", "2026-01-02T03:04:05Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z"},
  };
  for (auto& c : cases) {
    auto t = timefmt::parse_rfc3339(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(timefmt::rfc3339(*t), c.out);
  }
  for (auto bad : {"", "2026-13-01T00:00:00Z", "2026-02-30T00:00:00Z", "2026-01-02 03:04:05Z",
                   "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z"}) {
    EXPECT_FALSE(timefmt::parse_rfc3339(bad)) << bad;
  }
}

TEST(Strings, QuoteAndCut) {
  EXPECT_EQ(str::quote("now"), "\"now\"");
  EXPECT_EQ(str::quote("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\"");
  EXPECT_EQ(str::quote("h\xC3\xA9"), "\"h\xC3\xA9\"");
  EXPECT_EQ(str::quote("\xff"), "\"\\xff\"");
  EXPECT_EQ(str::cut_utf8("h\xC3\xA9llo", 2), "h");
  EXPECT_EQ(str::cut_utf8("h\xC3\xA9llo", 3), "h\xC3\xA9");
  EXPECT_EQ(str::cut_utf8("abc", 10), "abc");
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

TEST(Context, ResetWaitsForARunningCallback) {
  auto ctx = Context::background().child();
  std::atomic<bool> started{false}, finished{false};
  auto cb = ctx.on_done([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  std::thread t([&] { ctx.cancel(); });
  while (!started) std::this_thread::yield();
  cb.reset();
  EXPECT_TRUE(finished);
  t.join();
}

}  // namespace
}  // namespace tolvo
