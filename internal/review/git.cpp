// The one place git starts: hardened words, no content filters, a fixed environment, a time
// limit and, where asked, a cap on what is kept of its output.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>

#include "internal/review/review.hpp"
#include "internal/review/side.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/wake.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::review {

namespace {

// Before every command: nothing the repository configures may run or be trusted.
const std::vector<std::string> kHardened = {
    "-c", "core.fsmonitor=false",        "-c", "core.hooksPath=/dev/null",
    "-c", "core.untrackedCache=false",   "-c", "core.attributesFile=/dev/null",
    "-c", "diff.external=",
};

// After the environment the bridge gives, so these win.
const std::vector<std::string> kFixedEnv = {
    "GIT_OPTIONAL_LOCKS=0",
    "LC_ALL=C",
    "GIT_CONFIG_NOSYSTEM=1",
    "GIT_TERMINAL_PROMPT=0",
};

constexpr auto kKillGrace = std::chrono::milliseconds(500);

// The variables git reads to choose its repository or its parts instead of searching from the
// folder, and those that add configuration or programs to run; the bridge's git reads only the
// folder's own repository, hardened as above.
constexpr std::string_view kElsewhere[] = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_COMMON_DIR",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_QUARANTINE_PATH",
    "GIT_IMPLICIT_WORK_TREE",
    "GIT_PREFIX",
    "GIT_INTERNAL_SUPER_PREFIX",
    "GIT_NAMESPACE",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_REPLACE_REF_BASE",
    "GIT_NO_REPLACE_OBJECTS",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_ATTR_SOURCE",
    "GIT_EXEC_PATH",
    "GIT_EXTERNAL_DIFF",
    "GIT_DIFF_OPTS",
    "GIT_TEMPLATE_DIR",
};

// Keeps at most max bytes; cut once more came.
struct Capped {
  std::string buf = {};
  size_t max = 0;
  bool cut = false;
  // False once the cap is passed: the reader stops.
  bool write(const char* p, size_t n) {
    size_t room = max > buf.size() ? max - buf.size() : 0;
    if (n > room) {
      buf.append(p, room);
      cut = true;
      return false;
    }
    buf.append(p, n);
    return true;
  }
};

// Starts git with argv and waits for it, input on its standard input; its standard output
// goes to out. Once out refuses more, the pipe is closed so git ends early, and git is reaped
// all the same.
Status run_git_to(const Context& ctx, const std::vector<std::string>& argv, const std::vector<std::string>& base,
                  const std::vector<std::string>& env, Capped& out, std::string_view input = {}) {
  std::string word = command_word(argv);
  auto failed = [&](const std::string& why, std::string_view err) {
    return failf("git {}: {}: {}", word, why, str::trim(err));
  };
  proc::Spec spec;
  spec.argv.reserve(argv.size() + 1);
  spec.argv.push_back("git");
  spec.argv.insert(spec.argv.end(), argv.begin(), argv.end());
  spec.inherit_env = false;
  spec.env = base;
  spec.env.insert(spec.env.end(), kFixedEnv.begin(), kFixedEnv.end());
  spec.env.insert(spec.env.end(), env.begin(), env.end());
  spec.own_group = true;
  if (!input.empty()) spec.in = proc::Stdio::Pipe;
  if (auto e = ctx.err()) return failed(e->message(), "");
  auto started = proc::Child::start(spec);
  if (!started) return failed(started.error().message(), "");
  proc::Child child = std::move(*started);

  WakePipe waker;
  auto on_done = ctx.on_done([&waker] { waker.wake(); });
  auto fds = child.release_pipes();
  int in = fds[0];
  if (in >= 0) ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
  int outs[2] = {fds[1], fds[2]};
  auto close_fd = [](int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  std::string err;
  char buf[65536];
  while (!ctx.done() && (in >= 0 || outs[0] >= 0 || outs[1] >= 0)) {
    pollfd pfd[4] = {{waker.fd(), POLLIN, 0}, {outs[0], POLLIN, 0}, {outs[1], POLLIN, 0}, {in, POLLOUT, 0}};
    if (::poll(pfd, 4, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pfd[0].revents) break;
    if (in >= 0 && pfd[3].revents) {
      ssize_t w = proc::write_no_sigpipe(in, input.data(), input.size());
      if (w > 0) input.remove_prefix(static_cast<size_t>(w));
      // git may end without reading all of it; its exit tells.
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) close_fd(in);
    }
    for (int k = 0; k < 2; ++k) {
      if (outs[k] < 0 || !pfd[k + 1].revents) continue;
      ssize_t got = ::read(outs[k], buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      bool more = got > 0;
      if (more && k == 0) more = out.write(buf, static_cast<size_t>(got));
      if (more && k == 1 && err.size() < (64u << 10)) err.append(buf, static_cast<size_t>(got));
      if (!more) close_fd(outs[k]);
    }
  }
  close_fd(in);
  for (int& fd : outs) close_fd(fd);
  auto exit = child.wait(ctx, kKillGrace);
  if (auto e = ctx.err()) return failed(e->message(), err);
  if (!exit) return failed(exit.error().message(), err);
  if (!exit->ok()) return failed(proc::exit_text(*exit), err);
  return {};
}

Result<std::string> run_git(const Context& ctx, const std::vector<std::string>& argv,
                            const std::vector<std::string>& base, const std::vector<std::string>& env,
                            std::string_view input = {}) {
  Capped out{.max = std::string::npos};
  TRY_STATUS(run_git_to(ctx, argv, base, env, out, input));
  return std::move(out.buf);
}

}  // namespace

std::vector<std::string> git_environ(std::vector<std::string> environ) {
  std::erase_if(environ, [](const std::string& e) {
    std::string_view name = std::string_view(e).substr(0, e.find('='));
    // GIT_CONFIG, _GLOBAL, _SYSTEM, _PARAMETERS, _COUNT, _KEY_n, _VALUE_n; the runner sets
    // GIT_CONFIG_NOSYSTEM itself.
    if (name.starts_with("GIT_CONFIG")) return true;
    return std::find(std::begin(kElsewhere), std::end(kElsewhere), name) != std::end(kElsewhere);
  });
  return environ;
}

std::string command_word(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "-C" || argv[i] == "-c") {
      ++i;
    } else if (!argv[i].empty()) {
      return argv[i];
    }
  }
  return "";
}

std::vector<std::string> filter_names(std::string_view raw) {
  std::vector<std::string> names;
  for (const auto& piece : str::split(raw, '\0')) {
    std::string_view key = piece;
    key = key.substr(0, key.find('\n'));
    if (!key.starts_with("filter.")) continue;
    std::string_view rest = key.substr(7);
    size_t dot = rest.rfind('.');
    std::string name(dot != std::string_view::npos && dot > 0 ? rest.substr(0, dot) : rest);
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> Git::no_filters(const Context& ctx, const std::string& dir) const {
  std::vector<std::string> argv = {"-C", dir};
  argv.insert(argv.end(), kHardened.begin(), kHardened.end());
  argv.insert(argv.end(), {"config", "-z", "--get-regexp", "^filter\\."});
  // No key (exit 1) or no repository: nothing to switch off.
  auto out = run_git(ctx.with_timeout(timeout), argv, environ_, {});
  std::vector<std::string> words;
  if (!out) return words;
  for (const auto& name : filter_names(*out)) {
    for (const char* part : {".clean=", ".smudge=", ".process=", ".required=false"}) {
      words.push_back("-c");
      words.push_back("filter." + name + part);
    }
  }
  return words;
}

std::future<Git::Words> Git::no_filters_async(const Context& ctx, const std::string& dir) const {
  return beside([this, ctx, dir] { return no_filters(ctx, dir); });
}

std::vector<std::string> Git::argv(const std::string& dir, const Words& off, const Words& args) const {
  std::vector<std::string> argv = {"-C", dir};
  argv.insert(argv.end(), kHardened.begin(), kHardened.end());
  argv.insert(argv.end(), off.begin(), off.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

Result<std::string> Git::exec(const Context& ctx, const std::string& dir, const Git::Words& off, const Git::Words& args,
                              const Words& env, std::string_view input) const {
  return run_git(ctx.with_timeout(timeout), argv(dir, off, args), environ_, env, input);
}

Result<std::pair<std::string, bool>> Git::exec_capped(const Context& ctx, const std::string& dir, const Words& off,
                                                      size_t limit, const Words& args) const {
  Capped out{.max = limit};
  auto st = run_git_to(ctx.with_timeout(timeout), argv(dir, off, args), environ_, {}, out);
  // Stopped by the cap: git's broken pipe is no failure.
  if (out.cut) return std::pair{std::move(out.buf), true};
  if (!st) return fail(st.error());
  return std::pair{std::move(out.buf), false};
}

Result<std::string> Git::run(const Context& ctx, const std::string& dir, const Words& args, const Words& env) const {
  return exec(ctx, dir, no_filters(ctx, dir), args, env);
}

Result<std::pair<std::string, bool>> Git::run_capped(const Context& ctx, const std::string& dir, size_t limit,
                                                     const Words& args) const {
  return exec_capped(ctx, dir, no_filters(ctx, dir), limit, args);
}

std::filesystem::path Git::temp_dir() const {
  std::string dir;
  for (const auto& e : environ_) {
    if (e.starts_with("TMPDIR=")) dir = e.substr(7);  // the last one, as a child would see it
  }
  return dir.empty() ? std::filesystem::path("/tmp") : std::filesystem::path(dir);
}

}  // namespace tolvo::review
