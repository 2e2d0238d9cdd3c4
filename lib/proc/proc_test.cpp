#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::proc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

Output must_run(Spec spec, std::string_view input = {}) {
  auto r = run(Context::background(), std::move(spec), input);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : Output{};
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Gone, or a zombie waiting for a reaper that is not us.
bool process_gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string all((std::istreambuf_iterator<char>(f)), {});
  auto close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z';
}

class TempDir : public ::testing::Test {
 protected:
  tolvo::testing::TempDir tmp_{"proc_test"};
  tolvo::testing::ScopedEnv env_;
  fs::path dir_ = fs::canonical(tmp_.path());
};

TEST(Env, MergeLastWins) {
  auto got = merge_env({"A=1", "B=2", "A=3"}, {"B=x", "C=", "B=y", "D=4"});
  EXPECT_EQ(got, (std::vector<std::string>{"A=3", "B=y", "C=", "D=4"}));
  EXPECT_EQ(merge_env({}, {}), std::vector<std::string>{});
}

TEST(Env, PlainKeepsOnlyWhatAnyProgramNeeds) {
  auto got = plain_env({"PATH=/bin", "HOME=/h", "USER=u", "LANG=C.UTF-8", "LC_ALL=C", "TMPDIR=/t",
                        "https_proxy=http://p:3128", "NO_PROXY=.lan", "TOLVO_KEY=secret", "TUNNEL_TOKEN=t",
                        "ANTHROPIC_API_KEY=k", "LCX=1", "PATHS=x", "LD_PRELOAD=/evil.so"});
  EXPECT_EQ(got, (std::vector<std::string>{"PATH=/bin", "HOME=/h", "USER=u", "LANG=C.UTF-8", "LC_ALL=C", "TMPDIR=/t",
                                           "https_proxy=http://p:3128", "NO_PROXY=.lan"}));
}

TEST_F(TempDir, EnvironmentAndPath) {
  // The child sees each name once, with the last value; with inherit_env false only what is given,
  // and the program is still found on the parent's PATH.
  auto o = must_run({.argv = {"env"}, .env = {"A=1", "B=b", "A=2"}, .inherit_env = false});
  auto l = lines(o.out);
  std::sort(l.begin(), l.end());
  EXPECT_EQ(l, (std::vector<std::string>{"A=2", "B=b"}));

  env_.set("PROC_TEST_INHERITED", "yes");
  o = must_run({.argv = {"sh", "-c", "echo $PROC_TEST_INHERITED $X"}, .env = {"X=1", "X=last"}});
  EXPECT_EQ(o.out, "yes last\n");
  env_.unset("PROC_TEST_INHERITED");

  // A PATH given to the child is where its program is looked up.
  tolvo::testing::write_script(dir_ / "proc-test-tool", "echo from-tool\n");
  EXPECT_FALSE(look_path("proc-test-tool"));
  std::string path = "PATH=" + dir_.string() + ":" + tolvo::testing::search_path();
  o = must_run({.argv = {"proc-test-tool"}, .env = {path}});
  EXPECT_EQ(o.out, "from-tool\n");
  EXPECT_EQ(look_path("proc-test-tool", {"PATH=/nowhere", path}), dir_ / "proc-test-tool");
  EXPECT_FALSE(look_path("proc-test-tool", {}));
  EXPECT_FALSE(look_path("sh", {"HOME=/"}));  // no PATH in the environment: not this process's
  EXPECT_EQ(*look_path("sh"), fs::path(*look_path("sh")));
  EXPECT_TRUE(look_path("sh")->is_absolute());

  // A relative PATH element ("." or "sub/bin") points into the current folder: never used.
  std::string rel = fs::relative(dir_, fs::current_path()).string();
  for (auto elem : {rel, "./" + rel}) {
    env_.set("PATH", elem);
    EXPECT_FALSE(look_path("proc-test-tool")) << elem;
  }
  auto r = Child::start({.argv = {"proc-test-tool"}, .env = {"PATH=" + rel}});
  EXPECT_FALSE(r) << rel;
}

TEST_F(TempDir, FolderExitCodesAndSignals) {
  EXPECT_EQ(must_run({.argv = {"pwd"}, .dir = dir_}).out, dir_.string() + "\n");
  auto o = must_run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(o.out, "out\n");
  EXPECT_EQ(o.err, "err\n");
  EXPECT_EQ(o.exit.code, 3);
  EXPECT_EQ(o.exit.signal, 0);
  EXPECT_FALSE(o.exit.ok());
  o = must_run({.argv = {"sh", "-c", "kill -TERM $$"}});
  EXPECT_EQ(o.exit.code, -1);
  EXPECT_EQ(o.exit.signal, SIGTERM);
  EXPECT_TRUE(must_run({.argv = {"true"}}).exit.ok());
}

TEST(Proc, ExitText) {
  struct Case {
    Exit e;
    std::string want;
  };
  const Case cases[] = {
      {{.code = 0}, "exit status 0"},
      {{.code = 3}, "exit status 3"},
      {{.code = -1, .signal = SIGKILL}, "signal: killed"},
      {{.code = -1, .signal = SIGTERM}, "signal: terminated"},
      {{.code = -1, .signal = SIGSEGV}, "signal: segmentation fault"},
      {{.code = -1, .signal = 200}, "signal: 200"},  // no such signal: its number
  };
  for (const auto& c : cases) EXPECT_EQ(exit_text(c.e), c.want) << c.e.code << " " << c.e.signal;
  auto o = must_run({.argv = {"sh", "-c", "kill -KILL $$"}});
  EXPECT_EQ(exit_text(o.exit), "signal: killed");
}

TEST(Proc, RunCaptureSaysStandardErrorOrHowItEnded) {
  auto ok = run_with_stdin(Context::background(), {"/bin/sh", "-c", "cat; echo out"}, "in\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "in\nout\n");
  auto err = run_with_stdin(Context::background(), {"/bin/sh", "-c", "echo '  it broke  ' >&2; exit 3"}, "");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "it broke");
  auto quiet = run_with_stdin(Context::background(), {"/bin/sh", "-c", "exit 4"}, "");
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "exit status 4");
  auto killed = run_with_stdin(Context::background(), {"/bin/sh", "-c", "kill -TERM $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: terminated");
  // The output stays when the command fails; only the last 8192 bytes of a long error tell.
  auto r = run_capture(Context::background(), {"/bin/sh", "-c", "printf '{}'; exit 1"}, "");
  EXPECT_EQ(r.out, "{}");
  EXPECT_FALSE(r.status);
  auto loud = run_capture(Context::background(), {"/bin/sh", "-c", "printf 'a%.0s' $(seq 9000) >&2; printf b >&2; exit 1"});
  ASSERT_FALSE(loud.status);
  EXPECT_EQ(loud.status.error().message(), std::string(8191, 'a') + "b");
  auto missing = run_capture(Context::background(), {"/nonexistent/proc-test-tool"});
  EXPECT_FALSE(missing.status);
}

TEST_F(TempDir, StartFailuresAreErrors) {
  struct Case {
    Spec spec;
    std::string want;
  };
  fs::path plain = dir_ / "plain";
  std::ofstream(plain) << "not a program";
  std::vector<Case> cases = {
      {{.argv = {"nosuchprog"}}, "proc: start nosuchprog: No such file or directory"},
      {{.argv = {"/nonexistent/prog"}}, "proc: start /nonexistent/prog: No such file or directory"},
      {{.argv = {plain.string()}}, "proc: start " + plain.string() + ": Permission denied"},
      {{.argv = {"true"}, .dir = dir_ / "missing"},
       "proc: start true: chdir " + (dir_ / "missing").string() + ": No such file or directory"},
      // A NUL byte would cut the argument, the variable or the folder short at exec.
      {{.argv = {"echo", std::string("a\0b", 3)}}, "proc: start echo: Invalid argument"},
      {{.argv = {"true"}, .env = {std::string("A=1\0B=2", 7)}}, "proc: start true: Invalid argument"},
      {{.argv = {"true"}, .dir = fs::path(dir_.string() + std::string("\0x", 2))}, "proc: start true: Invalid argument"},
  };
  for (auto& c : cases) {
    auto r = Child::start(c.spec);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_FALSE(Child::start({}));
  // The failed child was reaped.
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Proc, GroupsAndSessions) {
  // /proc/self/stat: pid (comm) state ppid pgrp session
  auto ids = [](const std::string& stat) {
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid, pgrp, sid;
    in >> state >> ppid >> pgrp >> sid;
    return std::pair(pgrp, sid);
  };
  for (auto [group, session] : {std::pair(false, false), std::pair(true, false), std::pair(false, true)}) {
    auto c = Child::start({.argv = {"cat", "/proc/self/stat"}, .own_group = group, .new_session = session});
    ASSERT_TRUE(c);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(c->stdout_fd(), buf, sizeof buf)) > 0) text.append(buf, size_t(n));
    auto [pgrp, sid] = ids(text);
    EXPECT_EQ(pgrp == c->pid(), group || session);
    EXPECT_EQ(sid == c->pid(), session);
    EXPECT_TRUE(c->wait()->ok());
    // Without a group of its own, signalling "the group" would reach ours.
    if (!group && !session) {
      EXPECT_FALSE(c->signal_group(SIGTERM));
    }
  }
}

TEST(Proc, TerminateEndsTheWholeGroup) {
  auto c = Child::start({.argv = {"sh", "-c", "sleep 100 & echo $!; wait"}, .own_group = true});
  ASSERT_TRUE(c);
  std::string text;
  char ch;
  while (read(c->stdout_fd(), &ch, 1) == 1 && ch != '\n') text += ch;
  pid_t grandchild = std::stoi(text);
  EXPECT_FALSE(process_gone(grandchild));
  auto e = c->terminate(2s);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->signal, SIGTERM);
  EXPECT_FALSE(c->running());
  EXPECT_TRUE(tolvo::testing::wait_until([&] { return process_gone(grandchild); }, 2s, 10ms));
  EXPECT_FALSE(c->signal(SIGTERM));  // already finished
}

TEST(Proc, TerminateKillsAfterGraceAndWaitForTimesOut) {
  auto c = Child::start({.argv = {"sh", "-c", "trap '' TERM; echo ready; sleep 100"}, .own_group = true});
  ASSERT_TRUE(c);
  char buf[16];
  ASSERT_GT(read(c->stdout_fd(), buf, sizeof buf), 0);  // the trap is set
  auto w = c->wait_for(50ms);
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->has_value());
  auto start = std::chrono::steady_clock::now();
  auto e = c->terminate(200ms);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(c->wait()->signal, SIGKILL);  // the result stays
}

TEST(Proc, DestructorKillsAndReaps) {
  pid_t pid, grandchild;
  {
    auto c = Child::start({.argv = {"sh", "-c", "sleep 100 & echo $!; wait"}, .own_group = true});
    ASSERT_TRUE(c);
    pid = c->pid();
    std::string text;
    char ch;
    while (read(c->stdout_fd(), &ch, 1) == 1 && ch != '\n') text += ch;
    grandchild = std::stoi(text);
    Child moved = std::move(*c);  // ownership moves; only one of them ends it
    EXPECT_EQ(moved.pid(), pid);
    EXPECT_EQ(c->pid(), -1);
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(kill(pid, 0), -1);
  EXPECT_TRUE(tolvo::testing::wait_until([&] { return process_gone(grandchild); }, 2s, 10ms));
}

TEST(Proc, RunMovesLargeDataBothWays) {
  std::string input(8 << 20, '\0');
  for (size_t i = 0; i < input.size(); ++i) input[i] = char('a' + i % 26);
  auto o = must_run({.argv = {"sh", "-c", "cat; head -c 3000000 /dev/zero >&2"}}, input);
  EXPECT_TRUE(o.exit.ok());
  EXPECT_EQ(o.out.size(), input.size());
  EXPECT_TRUE(o.out == input);
  EXPECT_EQ(o.err.size(), 3000000u);
  // A child that reads none of a large input neither blocks us nor gets us killed.
  o = must_run({.argv = {"true"}}, input);
  EXPECT_TRUE(o.exit.ok());
}

TEST(Proc, ErrorToOutKeepsTheOrderWritten) {
  auto o = must_run({.argv = {"sh", "-c", "echo a; echo b >&2; echo c"}, .err = Stdio::ToOut});
  EXPECT_EQ(o.out, "a\nb\nc\n");
  EXPECT_EQ(o.err, "");
}

TEST(Proc, RunEndsWhenContextEnds) {
  auto start = std::chrono::steady_clock::now();
  auto ctx = Context::background().with_timeout(200ms);
  auto r = run(ctx, {.argv = {"sh", "-c", "sleep 100 & wait"}, .own_group = true});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadline));
  EXPECT_EQ(r.error().message(), "proc: sh: context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto cancel = Context::background().child();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  start = std::chrono::steady_clock::now();
  r = run(cancel, {.argv = {"sleep", "100"}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // An ended context starts nothing.
  EXPECT_TRUE(run(cancel, {.argv = {"true"}}).error().is(ErrCanceled));
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Proc, WaitWithContext) {
  auto c = Child::start({.argv = {"sleep", "100"}});
  ASSERT_TRUE(c);
  auto r = c->wait(Context::background().with_timeout(100ms), 1s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDeadline));
  EXPECT_FALSE(c->running());
  auto d = Child::start({.argv = {"true"}});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->wait(Context::background())->ok());
}

TEST(Proc, WriteToAPipeWhoseReaderLeavesMidWay) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::thread reader([rfd = p[0]] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the write below waits, the pipe full
    ::close(rfd);
  });
  // Larger than the pipe: the write is left in the middle, answers what it moved, and the
  // signal it raised must not end this process.
  std::string big(1 << 20, 'x');
  ssize_t n = tolvo::proc::write_no_sigpipe(p[1], big.data(), big.size());
  reader.join();
  EXPECT_GT(n, 0);
  EXPECT_LT(size_t(n), big.size());
  EXPECT_EQ(tolvo::proc::write_no_sigpipe(p[1], big.data(), 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(p[1]);
}

TEST(Proc, InheritedDescriptorsDoNotLeak) {
  int fd = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(fd, 3);
  auto o = must_run({.argv = {"sh", "-c", "ls /proc/$$/fd"}});
  auto l = lines(o.out);
  std::sort(l.begin(), l.end());
  EXPECT_EQ(std::count(l.begin(), l.end(), std::to_string(fd)), 0) << o.out;
  close(fd);
}

}  // namespace
}  // namespace tolvo::proc
