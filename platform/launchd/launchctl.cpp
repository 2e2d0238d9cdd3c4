// launchctl's bootstrap, bootout and print over systemd's user manager where it answers, else
// over the tolvo-launchd supervisors.
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/errno.hpp"
#include "lib/files/files.hpp"
#include "platform/launchd/launchd.hpp"
#include "platform/launchd/state.hpp"
#include "platform/launchd/systemd.hpp"

namespace tolvo::launchd {
namespace {

using namespace std::chrono_literals;

// "gui/<uid>" or "user/<uid>" of this user; nullopt for another domain.
bool own_domain(std::string_view domain) {
  auto slash = domain.find('/');
  if (slash == std::string_view::npos) return false;
  auto kind = domain.substr(0, slash);
  if (kind != "gui" && kind != "user") return false;
  return domain.substr(slash + 1) == std::to_string(getuid());
}

struct Target {
  std::string domain;
  std::string label;
};

std::optional<Target> parse_target(std::string_view s) {
  auto slash = s.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Target t{std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
  if (!own_domain(t.domain) || !valid_label(t.label)) return std::nullopt;
  return t;
}

// Reads the supervisor's first line from the ready pipe within the time-out.
std::string read_ready(int fd, std::chrono::milliseconds timeout) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got.empty() ? "the supervisor did not answer" : got;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, int(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got;
    got.append(buf, size_t(n));
    if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
    if (got.size() > 4096) return got;
  }
}

// Starts the supervisor detached from this process and its terminal: its own session, stdio on
// /dev/null, no inherited descriptors but the ready pipe, and reparented (double fork) so that
// it outlives the caller. Returns the supervisor's first line ("ok" or its failure).
Result<std::string> spawn_supervisor(const fs::path& program, const fs::path& dir, const fs::path& plist) {
  std::vector<std::string> args = {program.string(), "--state", dir.string(), "--ready-fd", "3", plist.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(errno_error("launchd: pipe", "", errno));
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(p[0]);
    close(p[1]);
    return fail(errno_error("launchd: fork", "", e));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setsid();
    pid_t again = fork();
    if (again != 0) _exit(again < 0 ? 1 : 0);
    int w = fcntl(p[1], F_DUPFD, 10);
    int nul = open("/dev/null", O_RDWR);
    if (w < 0 || nul < 0) _exit(127);
    dup2(nul, 0);
    dup2(nul, 1);
    dup2(nul, 2);
    dup2(w, 3);
    close_range(4, UINT_MAX, 0);
    // Nothing of the caller's signal setup carries over to the job.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(p[1]);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  std::string line = read_ready(p[0], 10s);
  close(p[0]);
  return line;
}

// Starts a supervisor for the job.
int bootstrap_supervised(const Settings& set, const fs::path& plist_path, const fs::path& dir, std::ostream& err) {
  if (auto made = files::make_dirs(dir); !made) {
    err << "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  const fs::path& sup = set.supervisor;
  if (access(sup.c_str(), X_OK) != 0) {
    err << "Bootstrap failed: 5: Input/output error\nno supervisor program at " << sup.string() << "\n";
    return 5;
  }
  std::error_code ec;
  fs::path abs = fs::absolute(plist_path, ec);
  auto line = spawn_supervisor(sup, dir, ec ? plist_path : abs);
  if (!line) {
    err << "Bootstrap failed: 5: Input/output error\n" << line.error().message() << "\n";
    return 5;
  }
  if (*line != "ok") {
    err << "Bootstrap failed: 5: Input/output error\n" << *line << "\n";
    return 5;
  }
  return 0;
}

int bootstrap(const Context& ctx, const Settings& set, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  (void)out;
  if (args.size() != 3) {
    err << "Usage: launchctl bootstrap <domain-target> <path>\n";
    return 64;
  }
  if (!own_domain(args[1])) {
    err << "Bootstrap failed: 125: Domain does not support specified action\n";
    return 125;
  }
  fs::path plist_path = args[2];
  auto plist = read_plist(plist_path);
  if (!plist || !valid_label(plist->label)) {
    err << "Bootstrap failed: 5: Input/output error\n";
    return 5;
  }
  fs::path dir = job_dir(set.state_root, plist->label);
  if (loaded(dir)) {
    err << "Bootstrap failed: 5: Input/output error\n" << plist->label << " is already loaded\n";
    return 5;
  }
  std::ostringstream not_taken;
  if (user_manager(ctx)) {
    int code = systemd::bootstrap(ctx, set, *plist, not_taken);
    // A manager that would not take the job (an older systemd, a unit folder it does not read)
    // leaves it to the supervisor, which does not start it at login.
    if (code != systemd::kNotTaken) {
      err << not_taken.str();
      return code;
    }
  }
  int code = bootstrap_supervised(set, plist_path, dir, err);
  if (code != 0) err << not_taken.str();
  return code;
}

// Waits until the job is no longer loaded; false when the wait ran out or ctx ended.
bool wait_unloaded(const Context& ctx, const fs::path& dir, std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (loaded(dir)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (ctx.wait_for(50ms)) return false;
  }
  return true;
}

int bootout_supervised(const Context& ctx, const Settings& set, const std::string& label, std::ostream& err) {
  fs::path dir = job_dir(set.state_root, label);
  if (!loaded(dir)) return 3;
  auto st = read_state(dir);
  if (!st || st->supervisor <= 0) {
    err << "Boot-out failed: 5: Input/output error\n";
    return 5;
  }
  kill(st->supervisor, SIGTERM);
  if (wait_unloaded(ctx, dir, std::chrono::seconds(st->exit_timeout) + 5s)) return 0;
  // The supervisor did not stop in time: take it and the program's group down hard.
  auto now = read_state(dir);
  kill(st->supervisor, SIGKILL);
  if (now && now->pgid > 1) killpg(now->pgid, SIGKILL);
  if (wait_unloaded(Context::background(), dir, 2s)) return 0;
  err << "Boot-out failed: 5: Input/output error\n";
  return 5;
}

int bootout(const Context& ctx, const Settings& set, const std::vector<std::string>& args, std::ostream& err) {
  std::optional<Target> t;
  if (args.size() == 2) {
    t = parse_target(args[1]);
  } else if (args.size() == 3 && own_domain(args[1])) {
    if (auto p = read_plist(args[2]); p && valid_label(p->label)) t = Target{args[1], p->label};
  } else {
    err << "Usage: launchctl bootout <service-target> | <domain-target> <path>\n";
    return 64;
  }
  if (!t) {
    err << "Boot-out failed: 3: No such process\n";
    return 3;
  }
  // Both places: a job a supervisor took before the user manager answered is stopped too.
  int supervised = bootout_supervised(ctx, set, t->label, err);
  int unit = systemd::bootout(ctx, set, t->label, err);
  if (supervised == 0 || unit == 0) return supervised == 3 ? 0 : supervised;
  if (supervised == 3 && unit == 3) err << "Boot-out failed: 3: No such process\n";
  return supervised != 3 ? supervised : unit;
}

int print(const Context& ctx, const Settings& set, const std::vector<std::string>& args, std::ostream& out,
          std::ostream& err) {
  if (args.size() != 2) {
    err << "Usage: launchctl print <service-target>\n";
    return 64;
  }
  auto t = parse_target(args[1]);
  std::optional<State> st;
  if (t && loaded(job_dir(set.state_root, t->label))) {
    auto s = read_state(job_dir(set.state_root, t->label));
    if (s) st = std::move(*s);
  }
  if (!st && t && systemd::print(ctx, args[1], t->label, out) == 0) return 0;
  if (!st) {
    std::string label = t ? t->label : args[1];
    err << "Bad request.\nCould not find service \"" << label << "\" in domain for user gui: " << getuid() << "\n";
    return 113;
  }
  out << args[1] << " = {\n";
  out << "\tactive count = " << (st->pid > 0 ? 1 : 0) << "\n";
  out << "\tpath = " << st->path << "\n";
  out << "\ttype = LaunchAgent\n";
  out << "\tstate = " << st->state << "\n\n";
  out << "\tprogram = " << st->program << "\n";
  out << "\targuments = {\n";
  for (const auto& a : st->arguments) out << "\t\t" << a << "\n";
  out << "\t}\n\n";
  out << "\truns = " << st->runs << "\n";
  if (st->pid > 0) out << "\tpid = " << st->pid << "\n";
  out << "\tlast exit code = " << st->last_exit << "\n";
  out << "}\n";
  return 0;
}

}  // namespace

Settings settings(const std::string& state_root, const std::string& supervisor, const std::string& home,
                  const std::string& config_home) {
  Settings set{state_root, supervisor, {}};
  // A relative XDG_CONFIG_HOME is to be ignored.
  fs::path config = config_home.starts_with("/") ? fs::path(config_home) : fs::path(home) / ".config";
  set.unit_dir = config / "systemd" / "user";
  if (state_root.empty()) {
    // Per user, as launchd's domain is: the account's home, not a session's variables, so that
    // every shell of the user finds the same jobs.
    std::string account;
    if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) account = pw->pw_dir;
    if (account.empty()) account = home;
    set.state_root = fs::path(account) / ".local" / "state" / "tolvo-launchd";
  }
  if (supervisor.empty()) {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    set.supervisor = ec ? fs::path("tolvo-launchd") : self.parent_path() / "tolvo-launchd";
  }
  return set;
}

int launchctl(const Context& ctx, const Settings& settings, const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err) {
  std::vector<std::string> a = args;
  if (a.empty()) {
    err << "Usage: launchctl <subcommand> ...\n";
    return 64;
  }
  if (a[0] == "bootstrap") return bootstrap(ctx, settings, a, out, err);
  if (a[0] == "bootout") return bootout(ctx, settings, a, err);
  if (a[0] == "print") return print(ctx, settings, a, out, err);
  err << "Unrecognized subcommand: " << a[0] << "\n";
  return 64;
}

}  // namespace tolvo::launchd
