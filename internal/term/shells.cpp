// Shell sessions: labelled shells that run one command line and stay once it ends, and private
// login shells in a folder that end with their term.
#include <algorithm>

#include "internal/pane/tmux.hpp"
#include "internal/term/term.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::term {

namespace {

constexpr const char* kShellScript = R"(echo; exec "$@")";
constexpr size_t kLabelMost = 60;

int64_t decimal(const std::string& s) {
  if (s.empty() || s.size() > 18) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

nlohmann::json to_json(const Shell& s) {
  return {{"id", s.id}, {"name", s.name}, {"created", s.created}, {"attached", s.attached}, {"ended", s.ended}};
}

std::vector<Shell> parse_shells(const std::string& out, const std::string& prefix) {
  std::vector<Shell> rows;
  for (const auto& line : str::split(out, '\n')) {
    std::vector<std::string> f;
    size_t at = 0;
    while (f.size() < 5) {
      size_t tab = line.find('\t', at);
      if (tab == std::string::npos) break;
      f.push_back(line.substr(at, tab - at));
      at = tab + 1;
    }
    f.push_back(line.substr(at));  // the last field keeps any further tabs
    // Trimming the output drops the tabs of two empty labels at its very end.
    if (f.size() == 4 || f.size() == 5) f.resize(6);
    if (f.size() != 6 || !f[0].starts_with(prefix)) continue;
    Shell s;
    s.id = f[0];
    s.created = decimal(f[1]);
    s.attached = static_cast<int>(std::min<int64_t>(decimal(f[2]), INT32_MAX));
    s.ended = f[3] == "1";
    s.name = !f[4].empty() ? f[4] : !f[5].empty() ? f[5] : "Shell";
    rows.push_back(std::move(s));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Shell& a, const Shell& b) { return a.created < b.created; });
  return rows;
}

Status Manager::start_shell(const Context& ctx, const std::string& id, const std::string& name,
                            const std::vector<std::string>& argv) const {
  if (!pane::valid_target(id) || argv.empty() || argv[0].starts_with("-")) return fail(ErrTarget);
  std::vector<std::string> args = {
      "start-server", ";",
      "set-option", "-g", "default-terminal", "xterm-256color", ";",
      "set-option", "-g", "status", "off", ";",
      "set-option", "-g", "history-limit", "10000", ";",
      "set-option", "-wg", "remain-on-exit", "on", ";",
      "set-option", "-wg", "remain-on-exit-format",
      "The connection closed (code #{pane_dead_status}). Restart it from the menu, or end the shell.", ";",
      "new-session", "-d", "-s", id, "-x", "100", "-y", "30", "/bin/sh", "-c", kShellScript, "shell"};
  args.insert(args.end(), argv.begin(), argv.end());
  TRY_STATUS(run(ctx, args));
  std::ignore = run(ctx, {"set-option", "-t", "=" + id + ":", "@tolvo_label", one_line(name, kLabelMost)});
  return {};
}

std::vector<Shell> Manager::shells(const Context& ctx, const std::string& prefix) const {
  auto out = run(ctx, {"list-sessions", "-F",
                       "#{session_name}\t#{session_created}\t#{session_attached}\t#{pane_dead}\t#{@tolvo_label}\t#{@pm_label}"});
  if (!out) return {};
  return parse_shells(*out, prefix);
}

bool Manager::has_shell(const Context& ctx, const std::string& id) const {
  if (!pane::valid_target(id)) return false;
  return run(ctx, {"has-session", "-t", "=" + id}).has_value();
}

Result<TermPtr> Manager::attach_shell(const Context& ctx, const std::string& id) {
  if (!has_shell(ctx, id)) return fail(ErrNoShell);
  return open(ctx, id, false, true);
}

Status Manager::restart_shell(const Context& ctx, const std::string& id) const {
  if (!has_shell(ctx, id)) return fail(ErrNoShell);
  TRY_STATUS(run(ctx, {"respawn-pane", "-k", "-t", "=" + id + ":"}));
  return {};
}

Status Manager::end_shell(const Context& ctx, const std::string& id) const {
  if (!has_shell(ctx, id)) return fail(ErrNoShell);
  TRY_STATUS(run(ctx, {"kill-session", "-t", "=" + id}));
  return {};
}

Result<TermPtr> Manager::open_shell(const Context& ctx, const std::string& folder) {
  if (folder.empty() || !folder.starts_with("/")) return fail(ErrTarget);
  std::string name = "tolvo-" + new_id().substr(0, 6);
  TRY_STATUS(run_env(ctx, folder, {"new-session", "-d", "-s", name, "-x", "100", "-y", "30", login_shell(), "-l"}));
  auto t = open(ctx, name, true, false);
  if (!t) {
    std::ignore = run(Context::background(), {"kill-session", "-t", name});
    return fail(t.error());
  }
  return t;
}

bool server_up(const Context& ctx, const std::string& socket) {
  if (!pane::valid_target(socket)) return false;
  auto tmux = pane::find_tmux();
  if (!tmux) return false;
  proc::Spec spec;
  spec.argv = {tmux->string(), "-L", socket, "list-sessions"};
  spec.out = spec.err = proc::Stdio::Null;
  auto r = proc::run(ctx, spec);
  return r && r->exit.ok();
}

}  // namespace tolvo::term
