#include "internal/acp/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/wake.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::acp {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long the exit report waits for standard output and standard error after the exit.
constexpr auto kOutputGrace = 2s;

// A one-shot event many threads can wait for.
class Event {
 public:
  void fire() {
    {
      std::lock_guard lock(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  bool wait_for(Clock::duration d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }
  bool wait_until(Clock::time_point t) const {
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, t, [&] { return set_; });
  }
  void wait() const {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return set_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool set_ = false;
};

using Wake = WakePipe;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

Status exit_status(const proc::Exit& e) {
  if (e.ok()) return {};
  return fail(Error::with_detail("acp: " + proc::exit_text(e), e));
}

}  // namespace

const std::vector<std::string>& bridge_secrets() {
  static const std::vector<std::string> names{"TOLVO_KEY", "PELK_MOBILE_KEY"};
  return names;
}

std::vector<std::string> without(const std::vector<std::string>& environ, const std::vector<std::string>& names) {
  if (names.empty()) return environ;
  std::unordered_set<std::string_view> drop(names.begin(), names.end());
  std::vector<std::string> out;
  out.reserve(environ.size());
  for (const auto& e : environ) {
    std::string_view name(e);
    name = name.substr(0, name.find('='));
    if (!drop.contains(name)) out.push_back(e);
  }
  return out;
}

std::vector<std::string> agent_env(const std::vector<std::string>& environ, const Spec& spec) {
  std::vector<std::string> names = spec.unset;
  names.insert(names.end(), bridge_secrets().begin(), bridge_secrets().end());
  std::vector<std::string> env = without(environ, names);
  env.insert(env.end(), spec.env.begin(), spec.env.end());
  // The child must see each name once: the last entry, so env overrides what was inherited.
  return proc::merge_env({}, env);
}

void signal_group(int pid, int sig) {
  // 0, 1 and negative ids name every process or the caller's own group, never an agent's.
  if (pid <= 1) return;
  if (::kill(-pid, sig) != 0) ::kill(pid, sig);
}

bool group_alive(int pgid) {
  if (pgid <= 1) return false;
  return ::kill(-pgid, 0) == 0 || errno == EPERM;
}

void end_group(int pid) {
  if (!group_alive(pid)) return;
  ::kill(-pid, SIGTERM);
  auto deadline = Clock::now() + 3s;
  for (;;) {
    if (Clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(25ms);
    if (!group_alive(pid)) return;
  }
}

struct Process::State {
  std::vector<std::string> command;
  std::optional<proc::Child> child;
  int pid = -1;
  std::shared_ptr<Ring> ring = std::make_shared<Ring>(kRingSize);
  std::unique_ptr<Conn> conn;
  OnExit on_exit;
  // The record on_exit is handed; cleared when it is dropped from a handler on the reader.
  std::atomic<Process*> self{nullptr};

  // Standard input: writers and the closer meet here, so a write blocked on a full pipe
  // cannot keep the input from closing.
  std::mutex in_mu;
  std::condition_variable in_cv;
  int in = -1;
  int in_users = 0;
  Wake in_wake;

  int out = -1;
  Wake out_wake;  // makes the reader see the end of standard output
  int err = -1;

  Event stdout_done, waited, exited;
  std::atomic<bool> reaped{false};
  Clock::time_point reaped_at;  // set before waited fires

  // The reader and the waiter. Each holds the state, so when the record was dropped from one
  // of them the last to end ends the group, which lets that thread go.
  TaskGroup tasks;

  ~State() {
    close_fd(in);
    close_fd(out);
    close_fd(err);
  }

  Status write_in(std::string_view line) {
    int fd;
    {
      std::lock_guard lock(in_mu);
      if (in < 0) return fail("acp: write: the agent's input is closed");
      fd = in;
      ++in_users;
    }
    Status st;
    while (!line.empty()) {
      pollfd p[2] = {{fd, POLLOUT, 0}, {in_wake.fd(), POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        st = fail(errno_error("acp: write", "", errno));
        break;
      }
      if (p[1].revents) {
        st = fail("acp: write: the agent's input is closed");
        break;
      }
      ssize_t n = proc::write_no_sigpipe(fd, line.data(), line.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) {
        st = fail(errno_error("acp: write", "", errno));
        break;
      }
      line.remove_prefix(size_t(n));
    }
    {
      std::lock_guard lock(in_mu);
      --in_users;
    }
    in_cv.notify_all();
    return st;
  }

  void close_in() {
    std::unique_lock lock(in_mu);
    if (in < 0) return;
    in_wake.wake();
    in_cv.wait(lock, [&] { return in_users == 0; });
    close_fd(in);
  }

  Result<size_t> read_out(char* p, size_t n) {
    for (;;) {
      pollfd f[2] = {{out, POLLIN, 0}, {out_wake.fd(), POLLIN, 0}};
      int r = ::poll(f, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(errno_error("acp: read", "", errno));
      if (f[1].revents) return size_t(0);
      ssize_t got = ::read(out, p, n);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) return fail(errno_error("acp: read", "", errno));
      return size_t(got);
    }
  }

  // Copies whatever standard error has now into the ring; false at its end.
  bool copy_err() {
    char buf[16384];
    ssize_t got = ::read(err, buf, sizeof buf);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    ring->write(std::string_view(buf, size_t(got)));
    return true;
  }

  // Waits for the child's exit while copying its standard error, then gives standard error at
  // most kOutputGrace to end. Returns the wait result.
  Status reap() {
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    std::optional<proc::Exit> exit;
    while (!exit) {
      pollfd f[2];
      nfds_t n = 0;
      if (pidfd >= 0) f[n++] = {pidfd, POLLIN, 0};
      if (err >= 0) f[n++] = {err, POLLIN, 0};
      if (n == 0) {
        // Nothing left to watch but the child itself.
        auto r = child->wait();
        exit = r ? *r : proc::Exit{};
        break;
      }
      int r = ::poll(f, n, pidfd >= 0 ? -1 : 20);
      if (r < 0 && errno != EINTR) break;
      if (err >= 0 && f[n - 1].revents && !copy_err()) close_fd(err);
      auto w = child->wait_for(0ms);
      if (w && *w) exit = **w;
      if (!w) break;
    }
    if (pidfd >= 0) ::close(pidfd);
    if (!exit) {
      auto r = child->wait();
      exit = r ? *r : proc::Exit{};
    }
    reaped_at = Clock::now();
    reaped = true;
    close_in();  // writes to a dead agent fail at once
    waited.fire();

    bool err_open = false;
    while (err >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(reaped_at + kOutputGrace - Clock::now());
      if (left <= 0ms) {
        err_open = true;
        close_fd(err);
        break;
      }
      pollfd f{err, POLLIN, 0};
      int r = ::poll(&f, 1, int(left.count()) + 1);
      if (r < 0 && errno != EINTR) {
        close_fd(err);
        break;
      }
      if (r > 0 && !copy_err()) close_fd(err);
    }
    Status st = exit_status(*exit);
    if (st && err_open) return fail("acp: the agent's standard error stayed open after it exited");
    return st;
  }
};

Result<std::shared_ptr<Process>> Process::spawn(const Spec& spec, const std::filesystem::path& dir,
                                                const std::vector<std::string>& environ, const Setup& setup,
                                                OnExit on_exit) {
  if (spec.command.empty() || spec.command[0].empty()) return fail("acp: the agent has no command");
  proc::Spec ps;
  ps.argv = spec.command;
  // Looked up in the bridge's own PATH, not in one the launch environment may set.
  if (spec.command[0].find('/') == std::string::npos) {
    auto found = proc::look_path(spec.command[0], environ);
    if (!found) return fail(errno_error(fmt::format("acp: {}", spec.command[0]), "", ENOENT));
    ps.argv[0] = found->string();
  }
  ps.env = agent_env(environ, spec);
  ps.inherit_env = false;
  ps.dir = dir;
  ps.in = ps.out = ps.err = proc::Stdio::Pipe;
  ps.own_group = true;
  auto child = TRY(proc::Child::start(ps));

  std::shared_ptr<Process> p(new Process());
  auto s = std::make_shared<State>();
  p->s_ = s;
  s->command = spec.command;
  s->pid = child.pid();
  auto fds = child.release_pipes();
  s->in = fds[0];
  s->out = fds[1];
  s->err = fds[2];
  s->child.emplace(std::move(child));
  ::fcntl(s->in, F_SETFL, ::fcntl(s->in, F_GETFL) | O_NONBLOCK);
  ::fcntl(s->err, F_SETFL, ::fcntl(s->err, F_GETFL) | O_NONBLOCK);
  s->on_exit = std::move(on_exit);
  s->self = p.get();
  // Answers kept by a handler may be written after the process record is gone.
  std::weak_ptr<State> weak = s;
  s->conn = std::make_unique<Conn>(
      [weak](std::string_view line) -> Status {
        auto st = weak.lock();
        if (!st) return fail("acp: write: the agent's input is closed");
        return st->write_in(line);
      },
      s->ring);
  if (setup) setup(*s->conn);

  s->tasks.start("acp reader", [s] {
    s->conn->serve([&](char* buf, size_t n) { return s->read_out(buf, n); });
    s->stdout_done.fire();
    // An agent that closed its output but lives on is ended: it can no longer answer.
    if (s->waited.wait_for(kOutputGrace)) return;
    signal_group(s->pid, SIGTERM);
    if (s->waited.wait_for(3s)) return;
    signal_group(s->pid, SIGKILL);
  });
  s->tasks.start("acp waiter", [s] {
    Status st = s->reap();
    // A descendant holding standard output must not hold the exit report back; both outputs
    // get the same 2 s from the exit.
    if (!s->stdout_done.wait_until(s->reaped_at + kOutputGrace)) {
      s->out_wake.wake();
      s->stdout_done.wait();
    }
    close_fd(s->out);
    if (Process* self = s->self.load(); self && s->on_exit) s->on_exit(*self, st, *s->ring);
    s->exited.fire();
    end_group(s->pid);
  });
  return p;
}

Process::~Process() {
  if (!s_) return;
  if (s_->tasks.inside()) {
    // Dropped from one of its own tasks (a handler or the exit report): those cannot be
    // joined from here; they hold the state and finish on their own once the child is gone.
    s_->self = nullptr;
    signal(SIGKILL);
    return;
  }
  if (!s_->exited.is_set()) kill();
  s_->tasks.join();
}

void Process::signal(int sig) {
  // Once the leader is reaped its id may be given to an unrelated process; only the group
  // (which keeps the id while any member lives) may still be signalled.
  if (s_->reaped) {
    ::kill(-s_->pid, sig);
  } else {
    signal_group(s_->pid, sig);
  }
}

void Process::stop() {
  int pid = s_->pid;
  s_->close_in();
  if (!s_->exited.wait_for(1s)) {
    signal(SIGTERM);
    if (!s_->exited.wait_for(3s)) {
      signal(SIGKILL);
      s_->exited.wait();
      return;
    }
  }
  end_group(pid);
}

void Process::kill() {
  signal(SIGKILL);
  s_->exited.wait();
  end_group(s_->pid);
}

int Process::pid() const { return s_->pid; }
const std::vector<std::string>& Process::command() const { return s_->command; }
Conn& Process::conn() { return *s_->conn; }
Ring& Process::ring() { return *s_->ring; }
bool Process::exited() const { return s_->exited.is_set(); }
bool Process::wait_exited(std::chrono::milliseconds d) const { return s_->exited.wait_for(d); }

}  // namespace tolvo::acp
