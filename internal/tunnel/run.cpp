// The quick and the named tunnel: one cloudflared child each, its output read as it comes.
#include <poll.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "internal/tunnel/tunnel.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/wake.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::tunnel {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long the end of a child's output is awaited once it has exited or was told to stop.
constexpr auto kWaitDelay = 2s;

bool blank(std::string_view s) { return str::trim(s).empty(); }

// Runs argv with env (and nothing else of the bridge's environment) until it has ended and
// its output is read, handing every line of either stream to fn on this thread. ctx ending
// kills the child. A failure to start is returned as it is; otherwise the child's exit.
Result<proc::Exit> run_child(const Context& ctx, std::vector<std::string> argv, std::vector<std::string> env,
                             const std::function<void(std::string_view)>& fn) {
  proc::Spec spec;
  spec.argv = std::move(argv);
  spec.env = std::move(env);
  spec.inherit_env = false;
  spec.own_group = true;
  auto child = TRY(proc::Child::start(spec));
  auto fds = child.release_pipes();
  // The context's end wakes the poll below; otherwise it sleeps until output comes or a
  // stream closes, looking at the child once a second in case its streams outlive it.
  WakePipe wake;
  auto woken = ctx.on_done([&wake] { wake.wake(); });
  std::array<int, 2> open = {fds[1], fds[2]};
  std::array<Lines, 2> lines = {Lines(fn), Lines(fn)};
  std::optional<proc::Exit> exit;
  std::optional<Clock::time_point> give_up;  // set once the child has ended
  while (open[0] >= 0 || open[1] >= 0) {
    auto now = Clock::now();
    if (give_up && now >= *give_up) break;
    pollfd p[3];
    int n = 0;
    int which[3];
    for (int i = 0; i < 2; ++i) {
      if (open[i] < 0) continue;
      p[n] = {open[i], POLLIN, 0};
      which[n++] = i;
    }
    if (!exit && wake.fd() >= 0) {
      p[n] = {wake.fd(), POLLIN, 0};
      which[n++] = -1;
    }
    int wait_ms = 1000;
    if (give_up) {
      wait_ms = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(*give_up - now).count() + 1);
    }
    int ready = ::poll(p, n, wait_ms);
    for (int k = 0; ready > 0 && k < n; ++k) {
      if (p[k].revents == 0 || which[k] < 0) continue;
      int i = which[k];
      char buf[16384];
      ssize_t got = ::read(open[i], buf, sizeof buf);
      if (got > 0) {
        lines[i].write(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(open[i]);
        open[i] = -1;
      }
    }
    if (!exit) {
      if (ctx.done()) {
        exit = child.terminate(0ms).value_or(proc::Exit{});
      } else if (auto w = child.wait_for(0ms); w && *w) {
        exit = **w;
      }
      if (exit) give_up = Clock::now() + kWaitDelay;
    }
  }
  woken.reset();
  for (int fd : {open[0], open[1], fds[0]}) {
    if (fd >= 0) ::close(fd);
  }
  if (!exit) exit = child.wait(ctx, 0ms).value_or(proc::Exit{});
  for (auto& l : lines) l.flush();
  return *exit;
}

std::optional<Error> ended(const Context& ctx) {
  if (!ctx.done()) return std::nullopt;
  return ctx.err().value_or(ErrCanceled);
}

}  // namespace

Status run(const Context& ctx, const std::string& bin, const std::vector<std::string>& environ, const std::string& port,
           State* state, const std::function<void(const std::string&)>& on_url) {
  std::string origin = TRY(origin_url(port));
  bool seen = false;
  std::string last;
  auto on_line = [&](std::string_view raw) {
    if (auto url = parse_url(raw)) {
      if (!seen) {
        seen = true;
        set(state, *url);
        if (on_url) on_url(*url);
      }
      return;
    }
    std::string masked = redact_line(raw);
    if (!blank(masked) && masked.find(kQuickDomain) == std::string::npos) last = masked;
  };
  proc::Exit exit = TRY(run_child(ctx, {bin, "tunnel", "--url", origin, "--no-autoupdate"},
                                  proc::plain_env(environ), on_line));
  set(state, "");
  if (auto e = ended(ctx)) return fail(*e);
  if (!exit.ok() && !seen) {
    if (last.empty()) return fail("cloudflared exited before it printed a tunnel URL");
    return fail("cloudflared exited before it printed a tunnel URL: " + last);
  }
  return fail("cloudflared exited");
}

Status run_named(const Context& ctx, const std::string& bin, const std::vector<std::string>& environ,
                 const std::string& origin, const std::string& token, const std::function<void(bool)>& on_up) {
  static const RE2 registered(R"((?i)\bregistered tunnel connection\b)");
  static const RE2 unregistered(R"((?i)\bunregistered tunnel connection\b)");
  static const RE2 conn_index(R"(\bconnIndex=(\d+))");
  static const RE2 token_refused(R"((?i)unauthori[sz]ed|invalid tunnel secret|token is not valid|tunnel not found)");
  static const RE2 err_line(R"((?i)\bERR\b|\berror=)");

  TRY_STATUS(loopback_origin(origin));
  const std::string secret(str::trim(token));
  if (secret.empty()) return fail("no tunnel token");
  Context run_ctx = ctx.child();

  // One thread reads both streams, so the handler and its calls of on_up never overlap.
  std::map<std::string, bool> live;
  bool registered_once = false, refused = false, up = false;
  std::string last_err, last;
  auto on_line = [&](std::string_view raw) {
    std::string masked = redact_secret(raw, secret);
    auto index = [&] {
      std::string n;
      return RE2::PartialMatch(raw, conn_index, &n) ? n : std::string("?");
    };
    if (RE2::PartialMatch(raw, unregistered)) {
      live.erase(index());
    } else if (RE2::PartialMatch(raw, registered)) {
      live[index()] = true;
      registered_once = true;
    } else if (!registered_once && !refused && RE2::PartialMatch(raw, token_refused)) {
      refused = true;
      last_err = masked;
      run_ctx.cancel();
    } else if (!blank(masked)) {
      last = masked;
      if (RE2::PartialMatch(raw, err_line)) last_err = masked;
    }
    bool now_up = !live.empty();
    if (now_up != up) {
      up = now_up;
      if (on_up) on_up(up);
    }
  };
  std::vector<std::string> env = proc::plain_env(environ);
  // The token reaches the child only here, never in an argument.
  env.push_back("TUNNEL_TOKEN=" + secret);
  TRY(run_child(run_ctx, {bin, "tunnel", "--no-autoupdate", "--url", origin, "run"}, std::move(env), on_line));
  run_ctx.cancel();
  if (up && on_up) on_up(false);
  std::string why = last_err.empty() ? last : last_err;
  if (refused) return fail(Refused{why, true}.error());
  if (auto e = ended(ctx)) return fail(*e);
  if (!registered_once) return fail(Refused{why, false}.error());
  return fail("cloudflared exited");
}

}  // namespace tolvo::tunnel
