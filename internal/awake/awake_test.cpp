#include "internal/awake/awake.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "lib/testing/testing.hpp"

namespace fs = std::filesystem;
using namespace tolvo;
using namespace std::chrono_literals;

namespace {

using tolvo::testing::FakePrograms;
using tolvo::testing::wait_until;

// Puts a stand-in caffeinate first on PATH that records its arguments and then blocks.
class FakePath {
 public:
  void caffeinate() {
    bin_.add("caffeinate", "echo \"$@\" > " + dir + "/args\nexec sleep 1000\n");
    bin_.put_first();
  }
  void only_this() { bin_.put_alone(); }

 private:
  FakePrograms bin_{"awake"};

 public:
  const std::string dir = bin_.dir();
};

bool alive(int pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(Awake, NoCommandFailsCleanly) {
  FakePath p;
  p.only_this();
  auto k = awake::start(Context::background());
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().message(), "caffeinate is not installed");
}

TEST(Awake, ChildEndsWithTheContext) {
  FakePath p;
  p.caffeinate();
  auto ctx = Context::background().child();
  auto k = awake::start(ctx);
  ASSERT_TRUE(k) << k.error().message();
  int pid = (*k)->pid();
  ASSERT_TRUE(wait_until([&] { return fs::exists(p.dir + "/args"); }, 5s));
  std::ifstream in(p.dir + "/args");
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "-i -s");
  EXPECT_TRUE(alive(pid));
  ctx.cancel();
  // Reaped by the keeper's waiter, so the pid is gone, not a zombie.
  EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 5s));
}

TEST(Awake, StopEndsTheChild) {
  FakePath p;
  p.caffeinate();
  auto k = awake::start(Context::background());
  ASSERT_TRUE(k);
  int pid = (*k)->pid();
  EXPECT_TRUE(alive(pid));
  k->reset();
  EXPECT_FALSE(alive(pid));
}

TEST(Awake, SystemdInhibitTakesTheHoldsWhoWhyAndWhat) {
  FakePrograms bin("awake");
  const std::string dir = bin.dir();
  bin.add("systemd-inhibit", "echo \"$@\" > " + dir + "/args\nexec sleep 1000\n");
  bin.put_first();
  if (awake::command().front() != dir + "/systemd-inhibit") GTEST_SKIP() << "caffeinate comes first on this system";
  auto k = awake::start(Context::background(), {.who = "Tolvo Companion", .why = "lid closed", .what = "handle-lid-switch:sleep:idle"});
  ASSERT_TRUE(k) << k.error().message();
  // The redirection makes the file before echo writes to it: wait for the whole line.
  std::string args;
  ASSERT_TRUE(wait_until([&] {
    std::ifstream in(dir + "/args");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!all.ends_with('\n')) return false;
    args = all.substr(0, all.size() - 1);
    return true;
  }, 5s));
  EXPECT_EQ(args, "--what=handle-lid-switch:sleep:idle --who=Tolvo Companion --why=lid closed --mode=block sleep infinity");
  EXPECT_TRUE((*k)->running());
  // A hold whose child ends by itself says so.
  ASSERT_EQ(::kill((*k)->pid(), SIGKILL), 0);
  EXPECT_TRUE(wait_until([&] { return !(*k)->running(); }, 5s));
}
