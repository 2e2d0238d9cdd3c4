#include <gtest/gtest.h>

#include <csignal>

#include "lib/testing/testing.hpp"
#include "platform/pelk/pelk.hpp"

namespace tolvo::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakePrograms;
using testing::read_file;

TEST(OpenPelk, Launcher) {
  struct Case {
    const char* name;
    const char* launcher;  // null: none installed
    bool ok;
  } cases[] = {
      {"starts the desktop entry", "echo \"$@\" > \"${0%/*}/args\"", true},
      {"no such entry", "echo 'no such application' >&2; exit 1", false},
      {"no launcher", nullptr, false},
  };
  for (const auto& c : cases) {
    FakePrograms fakes;
    // Another system's opener must never run here, whatever it would do; the shell builtins
    // alone are on PATH.
    fakes.add("open", ": > \"${0%/*}/opened\"");
    if (c.launcher) fakes.add("gtk-launch", c.launcher);
    fakes.put_alone();
    auto r = open_pelk();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(read_file(fakes.dir() / "args"), "Pelk\n") << c.name;
    } else if (!r) {
      EXPECT_EQ(r.error().message(), "Pelk cannot be opened on this computer.") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(fakes.dir() / "opened")) << c.name;
  }
}

TEST(Lsof, HungOneIsEndedAndReaped) {
  FakePrograms fakes;
  fakes.add("lsof", "echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 60");
  fakes.put_first();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(listen_local(4242), std::nullopt);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, kCommandWait - 100ms);
  EXPECT_LT(took, kCommandWait + 3s);
  int pid = std::stoi(read_file(fakes.dir() / "pid"));
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not left a zombie
  EXPECT_EQ(errno, ESRCH);
}

TEST(Lsof, AnswerWithinTime) {
  FakePrograms fakes;
  fakes.add("lsof",
            "echo 'COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME'\n"
            "echo 'Pelk 77 me 20u IPv4 0x1 0t0 TCP 127.0.0.1:4242 (LISTEN)'\n");
  fakes.put_first();
  EXPECT_EQ(listen_local(4242), 77);
}

}  // namespace
}  // namespace tolvo::daemon
