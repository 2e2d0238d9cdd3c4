#include "lib/proc/proc.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/wake.hpp"

extern char** environ;

namespace tolvo::proc {

namespace {

using Clock = std::chrono::steady_clock;

void close_fd(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Closes the fds it holds on every path out of start().
struct FdSet {
  std::vector<int> fds;
  int add(int fd) {
    fds.push_back(fd);
    return fd;
  }
  // Hands fd over to its new owner.
  int release(int fd) {
    std::erase(fds, fd);
    return fd;
  }
  ~FdSet() {
    for (int fd : fds) ::close(fd);
  }
};

std::string_view env_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (env_name(*it) == name) {
      auto eq = it->find('=');
      return eq == std::string::npos ? std::string() : it->substr(eq + 1);
    }
  }
  return std::nullopt;
}

bool is_executable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::filesystem::path> look_path_in(const std::string& name, std::string_view path_var) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable(name)) return std::filesystem::path(name);
    return std::nullopt;
  }
  size_t start = 0;
  while (start <= path_var.size()) {
    size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    std::string_view dir = path_var.substr(start, end - start);
    // An empty or relative element ("", ".", "bin") names a place under the current folder;
    // a program is never taken from there.
    if (dir.starts_with('/')) {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (is_executable(candidate)) return std::filesystem::path(candidate);
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

Exit Exit::from_wait_status(int st) {
  Exit e;
  if (WIFEXITED(st)) {
    e.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    e.signal = WTERMSIG(st);
  }
  return e;
}

namespace {

// What the child reports through the status pipe when it cannot exec.
struct StartFailure {
  int step;  // 0 exec, 1 chdir, 2 setup
  int err;
};

[[noreturn]] void child_fail(int fd, int step, int err) {
  StartFailure f{step, err};
  ssize_t n;
  do {
    n = ::write(fd, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  _exit(127);
}

// Marks every fd from 3 up close-on-exec; the fallback serves kernels without close_range.
void cloexec_from_3() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  struct rlimit rl;
  int max = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536)
    max = static_cast<int>(rl.rlim_cur);
  for (int fd = 3; fd < max; ++fd) {
    int fl = ::fcntl(fd, F_GETFD);
    if (fl >= 0) ::fcntl(fd, F_SETFD, fl | FD_CLOEXEC);
  }
}

}  // namespace

std::vector<std::string> current_env() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> plain_env(const std::vector<std::string>& base) {
  static const std::unordered_set<std::string_view> kKept = {
      "PATH",       "HOME",        "USER",     "LANG",     "TMPDIR",   "http_proxy", "https_proxy",
      "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"};
  std::vector<std::string> out;
  for (const auto& e : base) {
    std::string_view name = env_name(e);
    if (kKept.contains(name) || name.starts_with("LC_")) out.push_back(e);
  }
  return out;
}

std::vector<std::string> merge_env(const std::vector<std::string>& base, const std::vector<std::string>& overrides) {
  std::vector<std::string> out;
  std::unordered_map<std::string, size_t> at;
  auto put = [&](const std::string& entry) {
    std::string name(env_name(entry));
    auto it = at.find(name);
    if (it != at.end()) {
      out[it->second] = entry;
    } else {
      at.emplace(std::move(name), out.size());
      out.push_back(entry);
    }
  };
  for (const auto& e : base) put(e);
  for (const auto& e : overrides) put(e);
  return out;
}

std::optional<std::filesystem::path> look_path(const std::string& name) {
  const char* p = ::getenv("PATH");
  return look_path_in(name, p ? p : "");
}

std::optional<std::filesystem::path> look_path(const std::string& name, const std::vector<std::string>& env) {
  return look_path_in(name, env_value(env, "PATH").value_or(""));
}

Result<Child> Child::start(const Spec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return fail("proc: start: no program given");
  const std::string& name = spec.argv[0];
  auto start_error = [&](const std::string& why) { return failf("proc: start {}: {}", name, why); };
  // The C strings handed to exec would end at a NUL byte and quietly drop the rest.
  auto nul = [](const std::string& t) { return t.find('\0') != std::string::npos; };
  if (std::any_of(spec.argv.begin(), spec.argv.end(), nul) || std::any_of(spec.env.begin(), spec.env.end(), nul) ||
      nul(spec.dir.native()))
    return start_error(std::strerror(EINVAL));

  std::vector<std::string> env = spec.inherit_env ? merge_env(current_env(), spec.env) : merge_env({}, spec.env);
  std::string program = name;
  if (name.find('/') == std::string::npos) {
    auto path_var = env_value(env, "PATH");
    if (!path_var) {
      const char* p = ::getenv("PATH");
      path_var = p ? p : "";
    }
    auto found = look_path_in(name, *path_var);
    if (!found) return start_error(std::strerror(ENOENT));
    program = found->string();
  }

  // Everything the child needs is built before fork: after it, only async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string dir = spec.dir.string();

  FdSet fds;
  int child_fd[3] = {-1, -1, -1};   // what becomes 0, 1, 2 in the child (-1: inherit)
  int parent_fd[3] = {-1, -1, -1};  // our ends of the pipes
  int devnull = -1;
  const Stdio modes[3] = {spec.in, spec.out, spec.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::Null) {
      if (devnull < 0) {
        devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devnull < 0) return start_error(std::string("/dev/null: ") + std::strerror(errno));
        fds.add(devnull);
      }
      child_fd[i] = devnull;
    } else if (modes[i] == Stdio::Pipe) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) return start_error(std::string("pipe: ") + std::strerror(errno));
      fds.add(p[0]);
      fds.add(p[1]);
      child_fd[i] = i == 0 ? p[0] : p[1];
      parent_fd[i] = i == 0 ? p[1] : p[0];
    } else if (modes[i] == Stdio::ToOut && i == 2) {
      child_fd[2] = child_fd[1] >= 0 ? child_fd[1] : -1;
    }
  }
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return start_error(std::string("pipe: ") + std::strerror(errno));
  fds.add(status[0]);
  fds.add(status[1]);

  pid_t pid = ::fork();
  if (pid < 0) return start_error(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    int sfd = status[1];
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);  // a parent that ignores it must not pass that on
    if (spec.new_session) {
      if (::setsid() < 0) child_fail(sfd, 2, errno);
    } else if (spec.own_group) {
      if (::setpgid(0, 0) != 0) child_fail(sfd, 2, errno);
    }
    // Lift sources out of 0..2 first so one dup2 cannot clobber another's source.
    for (int i = 0; i < 3; ++i) {
      if (child_fd[i] >= 0 && child_fd[i] < 3) {
        int moved = ::fcntl(child_fd[i], F_DUPFD_CLOEXEC, 3);
        if (moved < 0) child_fail(sfd, 2, errno);
        int old = child_fd[i];
        for (int k = 0; k < 3; ++k)
          if (child_fd[k] == old) child_fd[k] = moved;
      }
    }
    if (sfd < 3) {
      sfd = ::fcntl(sfd, F_DUPFD_CLOEXEC, 3);
      if (sfd < 0) _exit(127);
    }
    for (int i = 0; i < 3; ++i) {
      if (child_fd[i] >= 0 && ::dup2(child_fd[i], i) < 0) child_fail(sfd, 2, errno);
    }
    if (modes[2] == Stdio::ToOut && child_fd[1] < 0 && ::dup2(1, 2) < 0) child_fail(sfd, 2, errno);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) child_fail(sfd, 1, errno);
    cloexec_from_3();
    ::execve(program.c_str(), argv.data(), envp.data());
    child_fail(sfd, 0, errno);
  }

  Child c;
  c.pid_ = pid;
  c.group_ = spec.own_group || spec.new_session;
  c.name_ = name;
  // Close the child's ends and our copy of the status writer, then learn whether exec worked.
  for (int i = 0; i < 3; ++i) {
    if (parent_fd[i] >= 0) fds.release(parent_fd[i]);
  }
  c.in_ = parent_fd[0];
  c.out_ = parent_fd[1];
  c.err_ = parent_fd[2];
  ::close(fds.release(status[1]));
  StartFailure f{};
  size_t got = 0;
  while (got < sizeof f) {
    ssize_t n = ::read(status[0], reinterpret_cast<char*>(&f) + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == 0) return c;
  // The child ends itself after reporting; reap it so no zombie stays.
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  c.pid_ = -1;
  c.close_fds();
  if (got < sizeof f) return start_error("child setup failed");
  switch (f.step) {
    case 1: return start_error(fmt::format("chdir {}: {}", dir, std::strerror(f.err)));
    case 2: return start_error(std::strerror(f.err));
    default: return start_error(std::strerror(f.err));
  }
}

Child::Child(Child&& o) noexcept
    : pid_(o.pid_), group_(o.group_), name_(std::move(o.name_)), in_(o.in_), out_(o.out_), err_(o.err_),
      exit_(o.exit_) {
  o.pid_ = -1;
  o.in_ = o.out_ = o.err_ = -1;
  o.exit_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    new (this) Child(std::move(o));
  }
  return *this;
}

Child::~Child() {
  if (running()) {
    if (group_) ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  close_fds();
}

void Child::close_fds() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void Child::close_stdin() { close_fd(in_); }

std::array<int, 3> Child::release_pipes() {
  std::array<int, 3> fds{in_, out_, err_};
  in_ = out_ = err_ = -1;
  return fds;
}

Status Child::signal(int sig) {
  if (pid_ <= 0) return fail("proc: signal: no process");
  if (exit_) return fail("proc: signal: process already finished");
  if (::kill(group_ ? -pid_ : pid_, sig) != 0) return fail(errno_error("proc: signal", name_, errno));
  return {};
}

Status Child::signal_group(int sig) {
  if (pid_ <= 0) return fail("proc: signal: no process");
  // Without a group of its own the child shares ours; signalling that would hit us.
  if (!group_) return failf("proc: signal {}: no process group of its own", name_);
  if (exit_) return fail("proc: signal: process already finished");
  if (::kill(-pid_, sig) != 0) return fail(errno_error("proc: signal", name_, errno));
  return {};
}

Result<Exit> Child::wait() {
  if (exit_) return *exit_;
  if (pid_ <= 0) return fail("proc: wait: no process");
  int st;
  for (;;) {
    pid_t r = ::waitpid(pid_, &st, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return fail(errno_error("proc: wait", name_, errno));
  }
  exit_ = Exit::from_wait_status(st);
  return *exit_;
}

namespace {

// Polls for the child's end until deadline; with reap false it leaves the zombie in place
// (so its pid and group cannot be reused while the group is still being signalled).
Result<bool> poll_exit(pid_t pid, Clock::time_point deadline, bool reap, int& status) {
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    if (reap) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) return true;
      if (r < 0 && errno != EINTR) return fail(errno_error("proc: wait", "", errno));
    } else {
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == pid) return true;
      if (r < 0 && errno != EINTR) return fail(errno_error("proc: wait", "", errno));
    }
    auto now = Clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace

Result<std::optional<Exit>> Child::wait_for(std::chrono::milliseconds d) {
  if (exit_) return std::optional<Exit>(*exit_);
  if (pid_ <= 0) return fail("proc: wait: no process");
  int st = 0;
  bool done = TRY(poll_exit(pid_, Clock::now() + d, true, st));
  if (!done) return std::optional<Exit>();
  exit_ = Exit::from_wait_status(st);
  return std::optional<Exit>(*exit_);
}

Result<Exit> Child::terminate(std::chrono::milliseconds grace) {
  if (exit_) return *exit_;
  if (pid_ <= 0) return fail("proc: terminate: no process");
  int target = group_ ? -pid_ : pid_;
  ::kill(target, SIGTERM);
  int st = 0;
  bool done = TRY(poll_exit(pid_, Clock::now() + grace, false, st));
  // The leader is unreaped here, so the group id is still ours: members that outlived
  // the leader, or everyone after the grace, get SIGKILL.
  if (group_ || !done) ::kill(target, SIGKILL);
  return wait();
}

Result<Exit> Child::wait(const Context& ctx, std::chrono::milliseconds grace) {
  if (exit_) return *exit_;
  if (pid_ <= 0) return fail("proc: wait: no process");
  auto step = std::chrono::milliseconds(1);
  for (;;) {
    auto r = TRY(wait_for(std::chrono::milliseconds(0)));
    if (r) return *r;
    if (ctx.wait_for(step)) {
      auto reason = ctx.err().value_or(ErrCanceled);
      TRY_STATUS(terminate(grace));
      return fail_wrap("proc: " + name_, reason);
    }
    step = std::min(step * 2, std::chrono::milliseconds(20));
  }
}

ssize_t write_no_sigpipe(int fd, const char* p, size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool was_pending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t r = ::write(fd, p, n);
  int e = errno;
  // A write the reader left in the middle answers the bytes it moved and still raises the
  // signal, so it is taken whenever this write raised it, not only on EPIPE.
  sigset_t after;
  sigpending(&after);
  if (!was_pending && sigismember(&after, SIGPIPE)) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return r;
}

Result<Output> run(const Context& ctx, Spec spec, std::string_view input) {
  std::string name = spec.argv.empty() ? std::string() : spec.argv[0];
  if (auto e = ctx.err()) return fail_wrap("proc: " + name, *e);
  if (!input.empty()) spec.in = Stdio::Pipe;
  Child child = TRY(Child::start(spec));

  // Wakes the poll below when the context ends. Shared with the callback, so the pipe stays
  // open while a callback that is already running writes to it.
  auto waker = std::make_shared<WakePipe>();
  if (waker->fd() < 0) return fail(errno_error(fmt::format("proc: {}: pipe", name), "", errno));
  auto on_done = ctx.on_done([waker] { waker->wake(); });

  Output out;
  size_t written = 0;
  int in = child.stdin_fd();
  if (in >= 0) {
    if (input.empty()) {
      child.close_stdin();
      in = -1;
    } else {
      ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    }
  }
  int outs[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&out.out, &out.err};
  char buf[65536];
  while (!ctx.done() && (in >= 0 || outs[0] >= 0 || outs[1] >= 0)) {
    pollfd pfd[4];
    int n = 0;
    int idx_in = -1, idx_out[2] = {-1, -1};
    pfd[n] = {waker->fd(), POLLIN, 0};
    ++n;
    if (in >= 0) {
      idx_in = n;
      pfd[n++] = {in, POLLOUT, 0};
    }
    for (int k = 0; k < 2; ++k) {
      if (outs[k] >= 0) {
        idx_out[k] = n;
        pfd[n++] = {outs[k], POLLIN, 0};
      }
    }
    int r = ::poll(pfd, static_cast<nfds_t>(n), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(fmt::format("proc: {}: poll", name), "", errno));
    }
    if (pfd[0].revents) break;  // the context ended
    if (idx_in >= 0 && pfd[idx_in].revents) {
      ssize_t w = write_no_sigpipe(in, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // A child that exits without reading all its input is not a failure of ours.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
        child.close_stdin();
        in = -1;
      }
    }
    for (int k = 0; k < 2; ++k) {
      if (idx_out[k] < 0 || !pfd[idx_out[k]].revents) continue;
      ssize_t got = ::read(outs[k], buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        outs[k] = -1;  // the child object closes it
      }
    }
  }
  child.close_stdin();
  constexpr auto grace = std::chrono::seconds(3);
  // Output cut short by the context is no result, even when the child has just ended.
  if (auto e = ctx.err()) {
    TRY_STATUS(child.terminate(grace));
    return fail_wrap("proc: " + name, *e);
  }
  out.exit = TRY(child.wait(ctx, grace));
  return out;
}

std::string exit_text(const Exit& e) {
  if (e.signal == 0) return fmt::format("exit status {}", e.code);
  // sigdescr_np, unlike strsignal, shares no buffer between threads.
  const char* said = ::sigdescr_np(e.signal);
  return fmt::format("signal: {}", said ? str::lower(said) : std::to_string(e.signal));
}

Captured run_capture(const Context& ctx, const std::vector<std::string>& argv, std::string_view input) {
  Spec spec;
  spec.argv = argv;
  auto got = run(ctx, std::move(spec), input);
  if (!got) return {"", fail(got.error())};
  Captured r{std::move(got->out), {}};
  if (got->exit.ok()) return r;
  constexpr size_t kErrKept = 8192;
  std::string_view err = got->err;
  if (err.size() > kErrKept) err = err.substr(err.size() - kErrKept);
  err = str::trim(err);
  r.status = fail(err.empty() ? exit_text(got->exit) : std::string(err));
  return r;
}

Result<std::string> run_with_stdin(const Context& ctx, const std::vector<std::string>& argv, std::string_view input) {
  auto r = run_capture(ctx, argv, input);
  if (!r.status) return fail(r.status.error());
  return std::move(r.out);
}

}  // namespace tolvo::proc
