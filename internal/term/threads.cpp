// The thread sessions' operations on the tmux server.
#include <chrono>
#include <thread>

#include "internal/pane/tmux.hpp"
#include "internal/term/term.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::term {

namespace {

// Runs the login shell as a login shell in an emptied environment, after the file has put
// back exactly the thread's variables.
constexpr const char* kScriptA =
    R"(exec /usr/bin/env -i TERM="$TERM" TMUX="$TMUX" TMUX_PANE="$TMUX_PANE" /bin/sh -c "$1" "$2")";
constexpr const char* kScriptB =
    R"(. "$0" || exit 1; rm -f "$0"; cd -- "$1" 2>/dev/null; printf '%s\n\n' "$2"; exec "$3" -l)";

bool server_gone(const Error& e) {
  std::string m = e.message();
  return m.find("server exited unexpectedly") != std::string::npos || m.find("lost server") != std::string::npos;
}

std::vector<std::pair<std::string, std::string>> parse_threads(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& line : str::split(out, '\n')) {
    size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
  }
  return rows;
}

}  // namespace

bool Manager::has_thread(const Context& ctx, const std::string& name) const {
  if (!is_thread_name(name)) return false;
  return run(ctx, {"has-session", "-t", "=" + name}).has_value();
}

Status Manager::start_thread_once(const Context& ctx, const Thread& t) const {
  std::string dir = t.dir;  // cleaned by the caller's check below
  std::string header = one_line(t.header, 200);
  std::string sh = shell.empty() ? "/bin/sh" : shell;
  std::string file = TRY(write_thread_env(tmp_dir, t.env, dir, header, sh));
  auto r = run_env(ctx, dir,
                   {"new-session", "-d", "-s", t.name, "-x", "100", "-y", "30", "/bin/sh", "-c", kScriptA, "tolvo",
                    kScriptB, file, ";", "set-option", "-t", "=" + t.name + ":", "@tolvo_bridge", t.mark});
  if (!r) {
    // The session never ran its script, so nothing else will remove the file.
    ::unlink(file.c_str());
    return fail(r.error());
  }
  return {};
}

Status Manager::start_thread(const Context& ctx, const Thread& t) const {
  if (!is_thread_name(t.name) || !t.dir.starts_with("/") || !pane::valid_target(t.mark)) return fail(ErrTarget);
  if (has_thread(ctx, t.name)) return {};
  Thread clean = t;
  {
    std::vector<std::string> kept;
    for (const auto& p : str::split(t.dir, '/')) {
      if (p.empty() || p == ".") continue;
      if (p == "..") {
        if (!kept.empty()) kept.pop_back();
        continue;
      }
      kept.push_back(p);
    }
    clean.dir.assign(1, '/');  // assigning "/" trips a false -Wrestrict in GCC 12
    for (size_t i = 0; i < kept.size(); ++i) {
      if (i) clean.dir += '/';
      clean.dir += kept[i];
    }
  }
  for (int attempt = 1;; ++attempt) {
    Status st = start_thread_once(ctx, clean);
    if (st) return {};
    if (has_thread(ctx, t.name)) return {};  // another start made it
    if (attempt == 3 || !server_gone(st.error())) return st;
    auto wait = std::chrono::milliseconds(20 * attempt);
    if (ctx.wait_for(wait)) return st;
  }
}

Result<TermPtr> Manager::attach_thread(const Context& ctx, const std::string& name) {
  if (!has_thread(ctx, name)) return fail(ErrTarget);
  return open(ctx, name, false, true);
}

Status Manager::end_thread(const Context& ctx, const std::string& name) const {
  if (!has_thread(ctx, name)) return fail(ErrTarget);
  TRY_STATUS(run(ctx, {"kill-session", "-t", "=" + name}));
  return {};
}

std::vector<std::string> Manager::threads(const Context& ctx, const std::string& mark) const {
  auto out = run(ctx, {"list-sessions", "-F", "#{session_name}\t#{@tolvo_bridge}"});
  if (!out) return {};
  std::vector<std::string> names;
  for (auto& [name, owner] : parse_threads(*out)) {
    if (!owner.empty() && owner == mark && is_thread_name(name)) names.push_back(name);
  }
  return names;
}

int Manager::adopt_legacy_threads(const Context& ctx, const std::vector<std::string>& accepted,
                                  const std::string& mark) const {
  if (!pane::valid_target(mark)) return 0;
  auto out = run(ctx, {"list-sessions", "-F", "#{session_name}\t#{@pm_bridge}"});
  if (!out) return 0;
  int n = 0;
  for (auto& [name, owner] : parse_threads(*out)) {
    constexpr std::string_view legacy = "pm-acp-";
    if (!name.starts_with(legacy)) continue;
    std::string digits = name.substr(legacy.size());
    std::string now = "tolvo-acp-" + digits;
    if (!is_thread_name(now)) continue;
    bool ours = false;
    for (const auto& m : accepted) ours = ours || m == owner;
    if (!ours || has_thread(ctx, now)) continue;
    if (!run(ctx, {"rename-session", "-t", "=" + name, now})) continue;
    std::ignore = run(ctx, {"set-option", "-t", "=" + now + ":", "@tolvo_bridge", mark});  // re-adopted next start
    ++n;
  }
  return n;
}

Result<std::string> Manager::capture(const Context& ctx, const std::string& name) const {
  if (!pane::valid_target(name)) return fail(ErrTarget);
  std::string out = TRY(exec(ctx, {"capture-pane", "-p", "-e", "-J", "-t", "=" + name + ":"}, client_env, "", false));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

Status Manager::send_key(const Context& ctx, const std::string& name, const std::string& word) const {
  auto key = pane::tmux_key(word);
  if (!key || !pane::valid_target(name)) return fail(ErrTarget);
  TRY_STATUS(run(ctx, {"send-keys", "-t", "=" + name + ":", *key}));
  return {};
}

}  // namespace tolvo::term
