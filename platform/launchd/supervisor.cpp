// The supervisor of one loaded job: runs the program in its own process group, starts it again
// when it ends (no more often than the throttle interval) and takes it down when told to stop.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <tuple>

#include "lib/files/files.hpp"
#include "lib/log/log.hpp"
#include "lib/proc/proc.hpp"
#include "platform/launchd/launchd.hpp"
#include "platform/launchd/state.hpp"

namespace tolvo::launchd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }
void on_nothing(int) {}

// Handlers, not SIG_IGN: ignored signals would stay ignored in the program after exec.
void install_handlers() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = on_nothing;
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGPIPE, &sa, nullptr);
}

// launchd gives its agents a small environment of its own, not the one of whoever loaded them.
std::vector<std::string> base_env(const std::vector<std::string>& environ) {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  if (const passwd* pw = getpwuid(getuid())) {
    env.push_back(std::string("HOME=") + pw->pw_dir);
    env.push_back(std::string("USER=") + pw->pw_name);
    env.push_back(std::string("LOGNAME=") + pw->pw_name);
    env.push_back(std::string("SHELL=") + (pw->pw_shell && *pw->pw_shell ? pw->pw_shell : "/bin/sh"));
  }
  for (std::string_view keep : {"TMPDIR=", "XDG_RUNTIME_DIR="}) {
    auto it = std::find_if(environ.begin(), environ.end(), [&](const std::string& e) { return e.starts_with(keep); });
    if (it != environ.end()) env.push_back(*it);
  }
  return env;
}

// Points fd at the file (appending, created 0600), leaving it as it is when the path is empty.
void redirect(int fd, const std::string& path) {
  if (path.empty()) return;
  int f = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (f < 0) return;
  dup2(f, fd);
  close(f);
}

// Sleeps until d has passed or a stop was asked for; false when stopping.
bool nap(Clock::duration d) {
  auto end = Clock::now() + d;
  while (!g_stop) {
    auto left = end - Clock::now();
    if (left <= Clock::duration::zero()) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, 100ms));
  }
  return false;
}

std::string last_exit_of(const proc::Exit& e) {
  if (e.signal != 0) return fmt::format("{} (signal)", e.signal);
  return std::to_string(e.code);
}

}  // namespace

int supervise(const fs::path& dir, const fs::path& plist_path, int ready_fd, const std::vector<std::string>& environ) {
  auto report = [&](const std::string& line) {
    if (ready_fd < 0) return;
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(ready_fd, l.data(), l.size());
    close(ready_fd);
    ready_fd = -1;
  };
  if (ready_fd >= 0) fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
  install_handlers();

  auto plist = read_plist(plist_path);
  if (!plist) {
    report(plist.error().message());
    return 1;
  }
  auto lock = files::Lock::try_acquire(lock_target(dir));
  if (!lock) {
    report(lock.error().message());
    return 1;
  }
  if (!lock->has_value()) {
    report(plist->label + " is already loaded");
    return 1;
  }

  proc::Spec spec;
  spec.argv = plist->argv();
  spec.inherit_env = false;
  spec.env = base_env(environ);
  for (const auto& [k, v] : plist->environment) spec.env.push_back(k + "=" + v);
  spec.dir = plist->working_directory.empty() ? fs::path("/") : fs::path(plist->working_directory);
  spec.in = proc::Stdio::Null;
  spec.out = proc::Stdio::Inherit;
  spec.err = proc::Stdio::Inherit;
  spec.own_group = true;
  redirect(1, plist->standard_out_path);
  redirect(2, plist->standard_error_path);

  State st;
  st.supervisor = getpid();
  st.path = plist_path.string();
  st.program = spec.argv[0];
  st.arguments = spec.argv;
  st.exit_timeout = plist->exit_timeout;
  const auto grace = std::chrono::seconds(plist->exit_timeout);
  if (auto w = write_state(dir, st); !w) {
    report(w.error().message());
    return 1;
  }
  report("ok");

  log::Logger logger(2);
  const auto throttle = std::chrono::seconds(plist->throttle_interval);
  std::optional<Clock::time_point> last_start;
  bool start = plist->starts_at_load();
  while (!g_stop && start) {
    if (last_start && !nap(*last_start + throttle - Clock::now())) break;
    last_start = Clock::now();
    st.runs++;
    auto child = proc::Child::start(spec);
    if (!child) {
      logger.warn("launchd", {{"label", plist->label}, {"result", "not started"}, {"err", child.error()}});
      st.pid = st.pgid = 0;
      st.state = plist->keep_alive ? "waiting" : "not running";
      st.last_exit = "(could not start)";
      std::ignore = write_state(dir, st);
      start = plist->keep_alive;
      continue;
    }
    st.pid = st.pgid = child->pid();
    st.state = "running";
    std::ignore = write_state(dir, st);
    logger.info("launchd", {{"label", plist->label}, {"result", "started"}, {"pid", child->pid()}});
    std::optional<proc::Exit> ended;
    while (!ended) {
      if (g_stop) {
        auto e = child->terminate(grace);
        ended = e ? *e : proc::Exit{};
        break;
      }
      auto r = child->wait_for(100ms);
      if (!r) {
        logger.warn("launchd", {{"label", plist->label}, {"result", "lost"}, {"err", r.error()}});
        auto e = child->terminate(grace);
        ended = e ? *e : proc::Exit{};
      } else if (r->has_value()) {
        ended = **r;
      }
    }
    // As launchd does, nothing of the job's process group outlives its program.
    if (st.pgid > 1) killpg(st.pgid, SIGKILL);
    st.last_exit = last_exit_of(*ended);
    st.pid = st.pgid = 0;
    start = plist->keep_alive && !g_stop;
    st.state = start ? "waiting" : "not running";
    std::ignore = write_state(dir, st);
    logger.info("launchd", {{"label", plist->label}, {"result", "exited"}, {"status", st.last_exit}});
  }
  while (!g_stop) std::this_thread::sleep_for(100ms);  // loaded, with nothing to run
  std::error_code ec;
  fs::remove(dir / "state.json", ec);
  return 0;
}

}  // namespace tolvo::launchd
