#include "internal/awake/awake.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace tolvo;
using namespace std::chrono_literals;

namespace {

// Puts a stand-in caffeinate first on PATH that records its arguments and then blocks.
class FakePath {
 public:
  FakePath() {
    std::string t = (fs::temp_directory_path() / "awake-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    old_ = std::getenv("PATH") ? std::getenv("PATH") : "";
  }
  ~FakePath() {
    ::setenv("PATH", old_.c_str(), 1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void caffeinate() {
    std::string p = dir + "/caffeinate";
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > " << dir << "/args\nexec sleep 1000\n";
    ::chmod(p.c_str(), 0755);
    ::setenv("PATH", (dir + ":" + old_).c_str(), 1);
  }
  void only_this() { ::setenv("PATH", dir.c_str(), 1); }
  std::string dir;

 private:
  std::string old_;
};

bool alive(int pid) { return ::kill(pid, 0) == 0; }

bool wait_until(auto pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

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
