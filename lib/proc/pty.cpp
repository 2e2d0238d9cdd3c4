#include "lib/proc/pty.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "lib/base/errno.hpp"

namespace tolvo::proc {

namespace {

[[noreturn]] void child_fail(int fd, int err) {
  ssize_t ignored = ::write(fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

}  // namespace

Result<PtyChild> PtyChild::start(const PtySpec& spec) {
  if (spec.argv.empty()) return fail("proc: pty: nothing to run");
  const std::string name = spec.argv[0];
  auto program = look_path(name);
  if (!program) return failf("proc: start {}: not found", name);
  std::string path = program->string(), dir = spec.dir.string();
  std::vector<char*> argv, envp;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  struct winsize ws {};
  ws.ws_row = spec.rows;
  ws.ws_col = spec.cols;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return fail(errno_error("proc: openpty", "", errno));
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(master);
    ::close(slave);
    return fail(errno_error("proc: pipe", "", e));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {master, slave, status[0], status[1]}) ::close(fd);
    return fail(errno_error("proc: fork", "", e));
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::close(master);
    if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(status[1], errno);
    for (int i = 0; i < 3; ++i)
      if (::dup2(slave, i) < 0) child_fail(status[1], errno);
    if (slave > 2) ::close(slave);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) child_fail(status[1], errno);
    ::execve(path.c_str(), argv.data(), envp.data());
    child_fail(status[1], errno);
  }
  ::close(slave);
  ::close(status[1]);
  int err = 0;
  ssize_t n;
  while ((n = ::read(status[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(status[0]);
  if (n > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return fail(errno_error("proc: start", name, err));
  }
  PtyChild c;
  c.pid_ = pid;
  c.master_ = master;
  c.name_ = name;
  return c;
}

PtyChild::PtyChild(PtyChild&& o) noexcept
    : pid_(o.pid_), master_(o.master_), name_(std::move(o.name_)), exit_(o.exit_) {
  o.pid_ = -1;
  o.master_ = -1;
  o.exit_.reset();
}

PtyChild& PtyChild::operator=(PtyChild&& o) noexcept {
  if (this != &o) {
    end();
    pid_ = o.pid_;
    master_ = o.master_;
    name_ = std::move(o.name_);
    exit_ = o.exit_;
    o.pid_ = -1;
    o.master_ = -1;
    o.exit_.reset();
  }
  return *this;
}

PtyChild::~PtyChild() { end(); }

void PtyChild::end() {
  if (pid_ > 0 && !exit_) {
    ::kill(-pid_, SIGKILL);
    std::ignore = wait();  // reaps; the child cannot outlive its owner
  }
  close_master();
  pid_ = -1;
}

void PtyChild::close_master() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

Status PtyChild::resize(unsigned short rows, unsigned short cols) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (master_ < 0 || ::ioctl(master_, TIOCSWINSZ, &ws) != 0) return fail(errno_error("proc: resize", name_, errno));
  return {};
}

Status PtyChild::signal_group(int sig) {
  if (pid_ <= 0 || exit_) return fail("proc: signal: process already finished");
  if (::kill(-pid_, sig) != 0) return fail(errno_error("proc: signal", name_, errno));
  return {};
}

Result<Exit> PtyChild::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return fail("proc: wait: no process");
  int st;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return fail(errno_error("proc: wait", name_, errno));
  }
  exit_ = Exit::from_wait_status(st);
  return *exit_;
}

Result<std::optional<Exit>> PtyChild::wait_for(std::chrono::milliseconds d) {
  if (exit_) return std::optional<Exit>(*exit_);
  if (pid_ <= 0) return fail("proc: wait: no process");
  auto deadline = std::chrono::steady_clock::now() + d;
  for (;;) {
    int st;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exit_ = Exit::from_wait_status(st);
      return std::optional<Exit>(*exit_);
    }
    if (r < 0 && errno != EINTR) return fail(errno_error("proc: wait", name_, errno));
    if (std::chrono::steady_clock::now() >= deadline) return std::optional<Exit>();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tolvo::proc
