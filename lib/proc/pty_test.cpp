#include <gtest/gtest.h>

#include <csignal>
#include <poll.h>
#include <unistd.h>

#include "lib/proc/pty.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::proc {
namespace {

using namespace std::chrono_literals;

// Everything the child writes until its side of the terminal closes.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the slave side is gone
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

TEST(Pty, TheChildHasATerminalOfTheGivenSizeInASessionOfItsOwn) {
  tolvo::testing::TempDir dir;
  auto c = PtyChild::start({.argv = {"/bin/sh", "-c", "stty size; tty >/dev/null && echo tty; ps -o sid= -p $$; "
                                                      "pwd; echo \"$ONLY\""},
                            .env = {"ONLY=given", "PATH=/usr/bin:/bin"},
                            .dir = dir.path(),
                            .rows = 50,
                            .cols = 2000});
  ASSERT_TRUE(c) << c.error().message();
  std::string out = read_all(c->master_fd());
  auto exit = c->wait();
  ASSERT_TRUE(exit && exit->ok());
  EXPECT_NE(out.find("50 2000"), std::string::npos) << out;
  EXPECT_NE(out.find("tty"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(c->pid())), std::string::npos) << out;  // session id = its pid
  EXPECT_NE(out.find(dir.path().string()), std::string::npos) << out;
  EXPECT_NE(out.find("given"), std::string::npos) << out;
}

TEST(Pty, TypedLinesReachTheChildAndTheGroupDiesTogether) {
  auto c = PtyChild::start({.argv = {"/bin/sh", "-c", "read line; echo got:$line; sleep 30 & wait"},
                            .env = {"PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(c);
  ASSERT_EQ(::write(c->master_fd(), "abc\r", 4), 4);
  std::string seen;
  ASSERT_TRUE(tolvo::testing::wait_until(
      [&] {
        char buf[256];
        pollfd p{c->master_fd(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) {
          ssize_t n = ::read(c->master_fd(), buf, sizeof buf);
          if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        return seen.find("got:abc") != std::string::npos;
      },
      5s));
  ASSERT_TRUE(c->resize(30, 100));
  ASSERT_TRUE(c->signal_group(SIGKILL));
  auto exit = c->wait_for(5s);
  ASSERT_TRUE(exit && exit->has_value());
  EXPECT_EQ((*exit)->signal, SIGKILL);
  // The background sleep was in the group too: nothing keeps the terminal open.
  auto start = std::chrono::steady_clock::now();
  read_all(c->master_fd());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Pty, AProgramThatIsNotThereDoesNotStart) {
  EXPECT_FALSE(PtyChild::start({.argv = {"tolvo-no-such-program"}}));
  EXPECT_FALSE(PtyChild::start({}));
}

}  // namespace
}  // namespace tolvo::proc
