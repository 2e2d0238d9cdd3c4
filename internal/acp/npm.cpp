#include "internal/acp/npm.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>

#include <re2/re2.h>

#include "internal/acp/process.hpp"
#include "internal/acp/ring.hpp"
#include "internal/acp/spec.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::acp {

namespace {

using Clock = std::chrono::steady_clock;

const std::array<std::string_view, 5> kNpmSecretEnds = {"_pat", "_pass", "_pwd", "_auth", "_dsn"};
const std::array<std::string_view, 3> kNpmSecretStarts = {"github_", "gh_", "aws_"};
const std::array<std::string_view, 3> kNpmSettings = {"npm_config_update_notifier=false", "npm_config_fund=false",
                                                      "npm_config_audit=false"};
const RE2 kUrlUser(R"(^[A-Za-z][A-Za-z0-9+.-]*://[^/?#\s]*@)");

constexpr size_t kErrKeep = 4096;
constexpr size_t kErrTail = 400;
// How long npm's pipes may stay open after it ended or was killed: a process it left behind
// may hold them.
constexpr auto kPipeWait = std::chrono::seconds(5);

std::string npm_end(const proc::Exit& e) {
  if (e.signal != 0) return fmt::format("acp: npm: killed by signal {}", e.signal);
  return fmt::format("acp: npm: exit status {}", e.code);
}

}  // namespace

bool npm_secret(std::string_view name, std::string_view value) {
  std::string lower = str::lower(name);
  bool npm_name = lower.starts_with("npm_");
  auto ends = [&](std::string_view s) { return lower.ends_with(s); };
  auto starts = [&](std::string_view s) { return lower.starts_with(s); };
  if (!npm_name && secret_name(name)) return true;
  if (npm_name && lower.ends_with("token")) return true;
  if (lower.ends_with("_url") && RE2::PartialMatch(str::trim(value), kUrlUser)) return true;
  if (std::any_of(kNpmSecretEnds.begin(), kNpmSecretEnds.end(), ends)) return true;
  return std::any_of(kNpmSecretStarts.begin(), kNpmSecretStarts.end(), starts);
}

std::vector<std::string> npm_env(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view value = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(eq + 1);
    const auto& own = bridge_secrets();
    if (std::find(own.begin(), own.end(), name) != own.end()) continue;
    if (!npm_secret(name, value)) out.push_back(entry);
  }
  out.insert(out.end(), kNpmSettings.begin(), kNpmSettings.end());
  return out;
}

std::string npm_cache_dir(const std::function<std::string(std::string_view name)>& getenv) {
  for (std::string_view name : {"npm_config_cache", "NPM_CONFIG_CACHE"}) {
    std::string v = getenv(name);
    if (v.starts_with('/')) return v;
  }
  std::string home = getenv("HOME");
  if (home.empty()) return "";
  return (std::filesystem::path(home) / ".npm").string();
}

Result<std::string> run_npm(const Context& ctx, const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::vector<std::string>& environ) {
  auto npm = proc::look_path("npm", environ);
  if (!npm) return fail("acp: npm: not found on PATH");
  proc::Spec spec;
  spec.argv.push_back(npm->string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = npm_env(environ);
  spec.inherit_env = false;
  spec.dir = dir;
  spec.in = proc::Stdio::Null;
  spec.own_group = true;
  proc::Child child = TRY(proc::Child::start(spec));

  // The run wakes for the context's end, npm's exit (a pidfd turns readable) and its output.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  struct Fds {
    int a, b;
    ~Fds() {
      if (a >= 0) ::close(a);
      if (b >= 0) ::close(b);
    }
  } owned{wake, pidfd};
  if (wake < 0 || pidfd < 0) return fail(errno_error("acp: npm", "", errno));
  auto on_done = ctx.on_done([wake] {
    uint64_t one = 1;
    std::ignore = ::write(wake, &one, sizeof one);
  });

  std::string out, err;
  int pipes[2] = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&out, &err};
  bool killed = false, exited = false, forced = false;
  std::optional<Clock::time_point> pipe_deadline;
  char buf[65536];
  while (pipes[0] >= 0 || pipes[1] >= 0) {
    pollfd pfd[4];
    int n = 0;
    pfd[n++] = {killed ? -1 : wake, POLLIN, 0};
    pfd[n++] = {exited ? -1 : pidfd, POLLIN, 0};
    for (int fd : pipes) pfd[n++] = {fd, POLLIN, 0};
    int timeout = -1;
    if (pipe_deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*pipe_deadline - Clock::now()).count();
      if (left <= 0) {
        forced = true;
        break;
      }
      timeout = static_cast<int>(left);
    }
    int r = ::poll(pfd, n, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail(errno_error("acp: npm: poll", "", errno));
    if (pfd[0].revents != 0) {
      killed = true;
      if (!exited && !child.signal_group(SIGKILL)) std::ignore = child.signal(SIGKILL);
    }
    if (pfd[1].revents != 0) exited = true;
    if ((killed || exited) && !pipe_deadline) pipe_deadline = Clock::now() + kPipeWait;
    for (int k = 0; k < 2; ++k) {
      if (pipes[k] < 0 || pfd[2 + k].revents == 0) continue;
      ssize_t got = ::read(pipes[k], buf, sizeof buf);
      if (got > 0) {
        sinks[k]->append(buf, static_cast<size_t>(got));
        if (k == 1 && err.size() > kErrKeep) err.erase(0, err.size() - kErrKeep);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[k] = -1;  // the child object closes it
      }
    }
  }
  // Our ends of the pipes close with the child object; whatever still holds theirs then fails to write.
  // npm may have closed its pipes and still run; the context bounds that wait too.
  proc::Exit exit = TRY(killed || exited ? child.wait() : child.wait(ctx, std::chrono::milliseconds(0)));
  Error failure(npm_end(exit));
  if (forced) failure = Error("acp: npm: its output stayed open after it ended");
  if (exit.ok() && !forced) return out;
  std::string why = tail_text(err, kErrTail);
  if (why.empty()) return fail(failure);
  return fail(Error::with_text(failure.message() + ": " + why, failure));
}

}  // namespace tolvo::acp
