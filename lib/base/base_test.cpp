#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/error.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/time.hpp"
#include "lib/base/timers.hpp"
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

const Error ErrOdd = Error::sentinel("odd");

Result<int> half(int n) {
  if (n % 2 != 0) return fail(ErrOdd);
  return n / 2;
}
Result<std::unique_ptr<int>> boxed(int n) { return std::make_unique<int>(TRY(half(n))); }
Result<int> quarter(int n) { return TRY(half(TRY(half(n)))); }
Status even(int n) {
  TRY_STATUS(half(n));
  return {};
}
Result<int> labelled(int n) { return TRY_WRAP(half(n), "labelled") + 0; }

TEST(Error, TryPassesValuesOnAndFailuresUp) {
  EXPECT_EQ(quarter(8).value(), 2);
  ASSERT_FALSE(quarter(6));
  EXPECT_TRUE(quarter(6).error().is(ErrOdd));  // the inner failure, not a copy of its text
  EXPECT_EQ(*boxed(4).value(), 2);              // move-only values come out whole
  EXPECT_TRUE(even(2));
  EXPECT_TRUE(even(3).error().is(ErrOdd));
  auto w = labelled(3);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "labelled: odd");
  EXPECT_TRUE(w.error().is(ErrOdd));
  EXPECT_EQ(labelled(10).value(), 5);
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

namespace tolvo {
namespace {

TEST(Context, BackgroundIgnoresCancel) {
  // Request::ctx and other defaults hold the root; cancelling one of them must not end
  // every later child of the process.
  Context::background().cancel();
  Context{Context::background()}.cancel(Error("stop"));
  EXPECT_FALSE(Context::background().done());
  EXPECT_FALSE(Context::background().child().done());
  EXPECT_FALSE(Context::background().err().has_value());
  // Its callbacks never run, and dropping one (from any thread) neither waits nor fails.
  std::atomic<int> ran{0};
  {
    auto cb = Context::background().on_done([&] { ++ran; });
    std::thread([&] { auto other = Context::background().on_done([&] { ++ran; }); }).join();
  }
  Context::background().cancel();
  EXPECT_EQ(ran.load(), 0);
  // Its children still end on their own.
  Context c = Context::background().child();
  auto cb = c.on_done([&] { ++ran; });
  c.cancel();
  EXPECT_EQ(ran.load(), 1);
}

TEST(Context, ThrowingCallbackLeavesTheContextWhole) {
  auto ctx = Context::background().child();
  auto kid = ctx.child();
  int others = 0;
  auto a = ctx.on_done([] { throw std::runtime_error("boom"); });
  auto b = ctx.on_done([&] { ++others; });
  auto c = kid.on_done([&] { ++others; });
  EXPECT_THROW(ctx.cancel(), std::runtime_error);
  EXPECT_EQ(others, 2);
  EXPECT_TRUE(kid.done());
  // Unregistering the callback that threw returns (it used to wait for a run that had ended).
  std::atomic<bool> reset{false};
  std::thread t([&] {
    a.reset();
    reset = true;
  });
  EXPECT_TRUE(tolvo::testing::wait_until([&] { return reset.load(); }, std::chrono::seconds(2)));
  if (!reset) t.detach();  // the old code hangs here for ever
  else t.join();
}

TEST(Context, EndlessTimeoutsDoNotOverflow) {
  using Clock = Context::Clock;
  auto forever = Context::background().with_timeout(Clock::duration::max());
  EXPECT_FALSE(forever.done());
  EXPECT_FALSE(forever.deadline().has_value());
  auto start = Clock::now();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    forever.cancel();
  });
  // Waits until cancelled instead of returning at once on a wrapped-around end time.
  EXPECT_TRUE(forever.wait_for(Clock::duration::max()));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(25));
  t.join();
}

TEST(Context, ChildrenMadeWhileTheParentsDeadlinePasses) {
  // A child born past its deadline is already among the parent's children, which the deadline
  // watch may be ending on its own thread at that moment (a data race before; ThreadSanitizer
  // sees it at once, other builds only now and then).
  for (int round = 0; round < 100; ++round) {
    auto parent = Context::background().child().with_timeout(std::chrono::microseconds(round % 20 * 20));
    std::vector<Context> kids[4];
    std::vector<std::thread> makers;
    for (auto& mine : kids) {
      makers.emplace_back([&parent, &mine] {
        for (int i = 0; i < 300; ++i) mine.push_back(parent.child());
      });
    }
    for (auto& t : makers) t.join();
    for (auto& mine : kids) {
      for (auto& k : mine) {
        ASSERT_TRUE(k.wait_for(std::chrono::seconds(5)));
        ASSERT_TRUE(k.err()->is(ErrDeadline));
      }
    }
  }
}

TEST(Context, DroppedAndCancelledDeadlinesGiveTheirMemoryBack) {
  // Each context with a far deadline used to stay in the deadline watch until the deadline.
  auto used = [] { return mallinfo2().uordblks; };
  auto parent = Context::background().child();
  size_t before = used();
  for (int i = 0; i < 100000; ++i) {
    auto c = parent.with_timeout(std::chrono::hours(24));
    if (i % 2 == 0) c.cancel();
  }
  size_t after = used();
  // About 40 MB when the entries stay; a few hundred KB of slack otherwise.
  EXPECT_LT(after > before ? after - before : 0, size_t(4) << 20);
  // Deadlines still fire after the removals.
  auto soon = parent.with_timeout(std::chrono::milliseconds(20));
  EXPECT_TRUE(soon.wait_for(std::chrono::seconds(5)));
  EXPECT_TRUE(soon.err()->is(ErrDeadline));
}

TEST(Time, RangeOffsetsAndMillis) {
  using namespace std::chrono;
  // Outside what Time holds: an error, not an overflowed value.
  for (auto far : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z", "1677-01-01T00:00:00Z", "2263-01-01T00:00:00Z"})
    EXPECT_FALSE(timefmt::parse_rfc3339(far)) << far;
  auto late = timefmt::parse_rfc3339("2262-01-01T00:00:00.999999999Z");
  ASSERT_TRUE(late);
  EXPECT_EQ(timefmt::rfc3339(*late), "2262-01-01T00:00:00.999999999Z");
  // Offsets beyond 23:59 are not offsets.
  for (auto bad : {"2026-01-02T03:04:05+01:60", "2026-01-02T03:04:05+24:00", "2026-01-02T03:04:05-99:00"})
    EXPECT_FALSE(timefmt::parse_rfc3339(bad)) << bad;
  auto west = timefmt::parse_rfc3339("2024-02-29T23:30:00-01:45");
  ASSERT_TRUE(west);
  EXPECT_EQ(timefmt::rfc3339(*west), "2024-03-01T01:15:00Z");
  // Milliseconds round down, as for times after the epoch.
  EXPECT_EQ(timefmt::unix_millis(timefmt::Time{nanoseconds{-1}}), -1);
  EXPECT_EQ(timefmt::unix_millis(timefmt::Time{nanoseconds{-1'000'000}}), -1);
  EXPECT_EQ(timefmt::unix_millis(timefmt::Time{nanoseconds{1'999'999}}), 1);
  EXPECT_EQ(timefmt::unix_millis(timefmt::from_unix_millis(-1'500)), -1'500);
  // Any number from outside stays a valid time.
  EXPECT_GT(timefmt::from_unix_millis(std::numeric_limits<int64_t>::max()), timefmt::from_unix_millis(0));
  EXPECT_LT(timefmt::from_unix_millis(std::numeric_limits<int64_t>::min()), timefmt::from_unix_millis(0));
}

TEST(Time, WideTimesHoldTheUnsetTime) {
  timefmt::WideTime unset;
  EXPECT_TRUE(unset.unset());
  EXPECT_EQ(timefmt::rfc3339(unset), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(timefmt::narrow(unset));
  struct Case {
    std::string in, out;
  } cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"0001-01-01T00:00:00.000000001Z", "0001-01-01T00:00:00.000000001Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"1677-01-01T00:00:00+01:00", "1676-12-31T23:00:00Z"},
      {"2026-01-02T05:04:05.120+02:00", "2026-01-02T03:04:05.12Z"},
  };
  for (auto& c : cases) {
    auto t = timefmt::parse_rfc3339_wide(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(timefmt::rfc3339(*t), c.out);
  }
  EXPECT_FALSE(timefmt::parse_rfc3339_wide("0001-01-01T00:00:00"));
  EXPECT_FALSE(timefmt::parse_rfc3339_wide("0001-02-30T00:00:00Z"));
  // Within Time's range both agree, and a time crosses between the two unchanged.
  auto now = timefmt::parse_rfc3339("2026-01-02T03:04:05.123456789Z");
  ASSERT_TRUE(now);
  auto w = timefmt::parse_rfc3339_wide("2026-01-02T03:04:05.123456789Z");
  ASSERT_TRUE(w);
  EXPECT_EQ(timefmt::wide(*now), *w);
  EXPECT_EQ(timefmt::narrow(*w), *now);
  EXPECT_FALSE(w->unset());
  EXPECT_LT(unset, *w);
  auto before = timefmt::wide(timefmt::Time{std::chrono::nanoseconds{-1}});
  EXPECT_EQ(timefmt::rfc3339(before), "1969-12-31T23:59:59.999999999Z");
}

TEST(Time, StoresReadAndWriteTheUnsetTimeAsTimeZero) {
  struct Case {
    const char* in;
    std::optional<timefmt::Time> want;  // none: an error
  } cases[] = {
      {"0001-01-01T00:00:00Z", timefmt::Time{}},
      {"0001-01-01T01:00:00+01:00", timefmt::Time{}},  // the same instant
      {"0001-01-01T00:00:00.5Z", std::nullopt},        // set, but outside Time's range
      {"0001-01-01T00:00:00", std::nullopt},
      {"2026-01-02T03:04:05.5Z", timefmt::parse_rfc3339("2026-01-02T03:04:05.5Z").value()},
  };
  for (const auto& c : cases) {
    auto t = timefmt::parse_rfc3339_or_unset(c.in);
    EXPECT_EQ(t ? std::optional(*t) : std::nullopt, c.want) << c.in;
  }
  testing::ScopedEnv env;
  env.set("TZ", "UTC-2");
  ::tzset();
  EXPECT_EQ(timefmt::rfc3339_or_unset(timefmt::Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(timefmt::rfc3339_local_or_unset(timefmt::Time{}), "0001-01-01T00:00:00Z");
  EXPECT_EQ(timefmt::rfc3339_local_or_unset(timefmt::Time{std::chrono::seconds{1}}), "1970-01-01T02:00:01+02:00");
  env.unset("TZ");
  ::tzset();
}

TEST(Time, RecordWithTheUnsetTimeSavesBackByteForByte) {
  const std::string file =
      R"({"id":"a1","created":"2026-03-04T05:06:07.89Z","revoked":"0001-01-01T00:00:00Z","seen":"0001-01-01T00:00:00Z"})";
  auto j = nlohmann::ordered_json::parse(file);
  std::vector<timefmt::WideTime> times;
  for (const char* k : {"created", "revoked", "seen"}) {
    auto t = timefmt::parse_rfc3339_wide(j[k].get<std::string>());
    ASSERT_TRUE(t) << k;
    times.push_back(*t);
  }
  EXPECT_FALSE(times[0].unset());
  EXPECT_TRUE(times[1].unset());
  nlohmann::ordered_json out;
  out["id"] = j["id"];
  out["created"] = timefmt::rfc3339(times[0]);
  out["revoked"] = timefmt::rfc3339(times[1]);
  out["seen"] = timefmt::rfc3339(times[2]);
  EXPECT_EQ(out.dump(), file);
}

TEST(TaskGroup, JoinWaitsForTasksStartedMeanwhileAndReapsFinishedOnes) {
  std::atomic<int> ran{0};
  std::vector<std::string> names;
  TaskGroup g([&](const std::string& name, const std::function<void()>& task) {
    names.push_back(name);  // the wrap runs on the task's thread; one task at a time here
    task();
  });
  g.start("first", [&] { ++ran; });
  ASSERT_TRUE(testing::wait_until([&] { return g.running() == 0; }, std::chrono::seconds(5)));
  // A task that starts another: join() waits for both, the second included.
  g.start("outer", [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    g.start_unwrapped("inner", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++ran;
    });
    ++ran;
  });
  g.join();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_EQ(g.running(), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"first", "outer"}));
}

TEST(TaskGroup, AGroupWithoutAWrapRunsItsTasksUnderTheProcessGuard) {
  static std::atomic<int> guarded{0};
  static std::vector<std::string> names;  // written on the task's thread, read after join
  TaskGroup::guard_all([](const std::string& name, const std::function<void()>& task) {
    names.push_back(name);
    ++guarded;
    task();
  });
  std::atomic<int> ran{0};
  {
    TaskGroup plain;
    plain.start("plain", [&] { ++ran; });
    plain.join();
    // A wrap of the group's own stands in for the process's guard, and an unwrapped task
    // takes neither.
    TaskGroup own([&](const std::string&, const std::function<void()>& task) { task(); });
    own.start("own", [&] { ++ran; });
    own.join();
    plain.start_unwrapped("unwrapped", [&] { ++ran; });
    plain.join();
  }
  TaskGroup::guard_all(nullptr);
  TaskGroup after;
  after.start("after", [&] { ++ran; });
  after.join();
  EXPECT_EQ(ran.load(), 4);
  EXPECT_EQ(guarded.load(), 1);
  EXPECT_EQ(names, (std::vector<std::string>{"plain"}));
}

TEST(TaskGroup, AKeptThreadTakesTheNextTaskAndJoinEndsItWithoutWaitingOutItsIdleTime) {
  TaskGroup g(std::chrono::seconds(30));
  std::mutex mu;
  std::vector<std::thread::id> ids;
  std::atomic<bool> inside{false};
  auto record = [&] {
    std::lock_guard l(mu);
    ids.push_back(std::this_thread::get_id());
  };
  g.start("first", record);
  ASSERT_TRUE(testing::wait_until([&] { return g.running() == 0; }, std::chrono::seconds(5)));
  g.start("second", [&] {
    record();
    inside = g.inside();
  });
  auto began = std::chrono::steady_clock::now();
  g.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_TRUE(inside.load());
  EXPECT_FALSE(g.inside());
}

TEST(TaskGroup, ABurstLeavesAtMostTwoIdleThreads) {
  auto threads = [] {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    }
    return -1;
  };
  int before = threads();
  TaskGroup g(std::chrono::seconds(30));
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 10; ++i) {
    g.start("burst", [&] {
      ++started;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  }
  ASSERT_TRUE(testing::wait_until([&] { return started == 10; }, std::chrono::seconds(5)));
  EXPECT_GE(threads(), before + 10);
  release = true;
  // Without the bound all ten would wait out their 30 s.
  EXPECT_TRUE(testing::wait_until([&] { return threads() <= before + 2; }, std::chrono::seconds(5))) << threads();
  g.join();
}

TEST(TaskGroup, ATaskThatJoinsItsOwnGroupDoesNotWaitForItself) {
  // Shared, as the task outlives its group and reads them after the test's last wait.
  struct Flags {
    std::atomic<bool> joined{false}, released{false}, finished{false};
  };
  auto f = std::make_shared<Flags>();
  auto g = std::make_unique<TaskGroup>();
  g->start("self", [&g, f] {
    g->join();  // would wait for itself forever if it did not let itself go
    f->joined = true;
    while (!f->released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    f->finished = true;
  });
  ASSERT_TRUE(testing::wait_until([&] { return f->joined.load(); }, std::chrono::seconds(5)));
  g->join();  // the task let itself go: nothing is left to wait for
  g.reset();
  f->released = true;
  EXPECT_TRUE(testing::wait_until([&] { return f->finished.load(); }, std::chrono::seconds(5)));
}

TEST(ErrnoError, NamesTheCallThePathAndKeepsTheNumberThroughWrapping) {
  auto e = errno_error("files: read", "/tmp/x", ENOENT);
  EXPECT_EQ(e.message(), "files: read /tmp/x: No such file or directory");
  auto outer = Error::wrap("store", e);
  ASSERT_NE(outer.detail<Errno>(), nullptr);
  EXPECT_EQ(outer.detail<Errno>()->code, ENOENT);
  EXPECT_EQ(errno_error("net: accept", "", EMFILE).message(), "net: accept: Too many open files");
}

TEST(Timers, RunInTimeOrderAndStopDropsWhatWaits) {
  using namespace std::chrono_literals;
  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string s) {
    return [&, s] {
      std::lock_guard lk(mu);
      ran.push_back(s);
    };
  };
  Timers t;
  t.after(60ms, note("late"));
  t.after(20ms, note("early"));
  t.after(20ms, note("early, added second"));
  t.after(std::chrono::nanoseconds::max(), note("never"));  // past the clock's range: waits, does not wrap
  t.after(-5ms, note("past"));  // already due
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lk(mu);
        return ran.size() == 4;
      },
      5s));
  EXPECT_EQ(ran, (std::vector<std::string>{"past", "early", "early, added second", "late"}));
  EXPECT_EQ(t.waiting(), 1u);
  t.stop();
  EXPECT_EQ(t.waiting(), 0u);
  t.after(0ms, note("after stop"));
  std::this_thread::sleep_for(30ms);
  std::lock_guard lk(mu);
  EXPECT_EQ(ran.size(), 4u);
}

TEST(Timers, AJobThatStopsItsOwnTimersDoesNotWaitForItself) {
  auto t = std::make_shared<Timers>();
  std::atomic<bool> done{false};
  t->after(std::chrono::milliseconds(0), [t, &done] {
    t->stop();
    done = true;
  });
  EXPECT_TRUE(testing::wait_until([&] { return done.load(); }, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace tolvo
