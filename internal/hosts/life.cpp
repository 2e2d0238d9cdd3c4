// Adding a computer, keeping every one in step with this computer's phones, updating its bridge
// and taking it off again.
#include <atomic>
#include <regex>

#include <nlohmann/json.hpp>

#include "internal/hosts/hosts.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/time.hpp"
#include "lib/json/json.hpp"

namespace tolvo::hosts {

namespace {

const Error ErrNotAdded("This Mac did not add that computer.");

// One hand-over per computer in a sync; a computer that hangs costs only its own limit.
constexpr auto kHandOverLimit = std::chrono::seconds(120);
constexpr size_t kHandOversAtOnce = 4;

std::string reached(const std::string& who, const std::string& os, const std::string& arch) {
  return "Reached " + who + " (" + system_name(os) + (arch.empty() ? "" : ", " + arch) + ")";
}

}  // namespace

bool valid_version(std::string_view v) {
  static const std::regex re("^[0-9]{1,6}(\\.[0-9]{1,6}){0,3}(-[0-9A-Za-z.]{1,24})?$");
  return std::regex_match(v.begin(), v.end(), re);
}

std::vector<long long> version_numbers(std::string_view v) {
  std::vector<long long> out;
  auto dash = v.find('-');
  for (auto& piece : str::split(v.substr(0, dash), '.')) {
    if (piece.empty() || piece.size() > 18 || piece.find_first_not_of("0123456789") != std::string::npos) break;
    out.push_back(std::stoll(piece));
  }
  return out;
}

bool older(std::string_view there, std::string_view here) {
  if (there.empty() || here.empty() || there == here) return false;
  auto a = version_numbers(there), b = version_numbers(here);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    long long x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return y > x;
  }
  return false;
}

Done Installer::keep_terminal(Host h, const std::string& name, Steps steps) const {
  h.terminal_only = true;
  h.name = name.empty() ? h.target : name;
  h.added = timefmt::rfc3339_seconds(std::chrono::system_clock::now());
  if (auto s = remember(h); !s) return Done{h, steps, s.error()};
  steps.push_back("Added " + h.name + " for your phone's terminal");
  return Done{h, steps, std::nullopt};
}

Done Installer::install(const Context& ctx, const Spec& spec) const {
  auto checked = check(spec, c_.home);
  if (!checked) return Done{{}, {}, checked.error()};
  auto [conn, target] = *checked;
  auto saved = find(target);
  if (saved && spec.terminal_only && !saved->terminal_only)
    return Done{{}, {}, Error("This computer runs this Mac's bridge. Remove it first, then add it as Terminal only.")};
  auto s = scan(ctx, conn);
  auto trusted = trust(ctx, conn, spec.fingerprint, s);
  if (!trusted) {
    if (trusted.error().is(ErrUnconfirmed))
      return Done{{}, {}, Error("Test the computer and confirm its host key first.")};
    return Done{{}, {}, trusted.error()};
  }
  conn = *trusted;
  if (s.read) settle(ctx);
  auto [sys, err] = probe(ctx, conn);
  if (spec.terminal_only && terminal_anyway(err)) {
    if (sys.os == "windows" && !conn.secret.empty())
      return Done{{},
                  {},
                  Error("A Windows computer is added with your SSH key or agent; this Mac can't put its own key "
                        "there with a password.")};
    err.reset();
  }
  if (err) return Done{{}, {}, *err};
  Steps steps = {reached(target, sys.os, sys.arch)};
  std::string program;
  if (!spec.terminal_only) {
    auto b = build(sys.os, sys.arch);
    if (!b) return Done{{}, steps, b.error()};
    program = *b;
  }
  bool enrolled = false;
  for (auto& h : list())
    if (h.target == target && h.enrolled) enrolled = true;
  if (!conn.secret.empty()) {
    auto e = enroll(ctx, conn);
    if (!e) return Done{{}, steps, e.error()};
    conn = e->next;
    enrolled = e->added || enrolled;
    steps.push_back("Put this Mac's own key on it; the password or passphrase was not kept");
  }
  Host h{.target = target, .os = sys.os, .enrolled = enrolled, .arch = sys.arch};
  // A bare destination is left to the user's own ssh configuration.
  if (!((spec.auth.empty() || spec.auth == "auto") && conn.port == 0)) {
    h.address = conn.dest;
    h.port = conn.port;
    h.user = conn.user;
    h.identity = conn.identity;
  }
  if (!conn.known_hosts.empty()) h.host_key = spec.fingerprint;
  std::string name(str::trim(spec.name));
  if (spec.terminal_only) return keep_terminal(h, name, steps);
  return finish(ctx, conn, h, program, name, steps);
}

Done Installer::install_target(const Context& ctx, const std::string& target) const {
  if (!valid_target(target)) return Done{{}, {}, ErrNotTarget};
  Conn conn{.dest = target};
  auto [sys, err] = probe(ctx, conn);
  if (err) return Done{{}, {}, *err};
  Steps steps = {reached(target, sys.os, sys.arch)};
  auto b = build(sys.os, sys.arch);
  if (!b) return Done{{}, steps, b.error()};
  return finish(ctx, conn, Host{.target = target, .os = sys.os, .arch = sys.arch}, *b, "", steps);
}

std::vector<std::string> Installer::sync_all(const Context& ctx) const {
  std::vector<Host> todo;
  for (auto& h : list())
    if (!h.terminal_only) todo.push_back(h);
  std::vector<char> failed(todo.size(), 0);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < todo.size();) {
      auto own = ctx.with_timeout(kHandOverLimit);
      if (!sync(own, conn_of(todo[i]))) failed[i] = 1;
    }
  };
  TaskGroup workers;
  for (size_t n = 0; n < std::min(kHandOversAtOnce, todo.size()); ++n) workers.start("host-sync", worker);
  workers.join();
  std::vector<std::string> names;
  for (size_t i = 0; i < todo.size(); ++i)
    if (failed[i]) names.push_back(todo[i].name);
  return names;
}

std::string remove_script(const Host& h, const std::optional<std::string>& pub) {
  std::string script;
  if (h.terminal_only) {
    script = "true";
  } else {
    script = migrate_script() + "; " + stop_command(h.service) +
             "; d=\"$HOME/.config/tolvo\"; rm -f \"$d/account.json\" \"$d/trusted.json\"; rm -rf \"$d/accounts\" "
             "\"$d/accounts.json\" \"$d/api-keys.json\" \"$d/portable-tokens.json\"";
  }
  if (h.enrolled && pub) {
    // Rewritten in place, so the file keeps its owner and mode; only a whole filtered copy goes
    // back (grep's 1 is "no line left", which is no failure).
    script += "; f=\"$HOME/.ssh/authorized_keys\"; if [ -f \"$f\" ]; then { grep -vxF '" + *pub +
              "' \"$f\" > \"$f.tolvo\"; [ $? -le 1 ]; } && cat \"$f.tolvo\" > \"$f\"; rm -f \"$f.tolvo\"; fi";
  }
  return script;
}

Status Installer::remove(const Context& ctx, const std::string& target) const {
  auto saved = find(target);
  if (!saved && !valid_target(target)) return fail(ErrNotTarget);
  Host h = saved.value_or(Host{.target = target});
  std::optional<Error> cleanup;
  if (!h.terminal_only || h.enrolled) {
    std::optional<std::string> pub;
    if (h.enrolled)
      if (auto p = companion_pub()) pub = *p;
    if (auto r = ssh(ctx, conn_of(h), remove_script(h, pub)); r.err) cleanup = r.err;
  }
  TRY_STATUS(forget(target));
  if (cleanup) return fail(*cleanup);
  return {};
}

Result<std::string> Installer::bridge_version(const Context& ctx, const std::string& target) const {
  auto h = find(target);
  if (!h) return fail(ErrNotAdded);
  if (h->terminal_only) return fail(ErrNoBridge);
  auto r = ssh(ctx, conn_of(*h),
               remote_command("version") +
                   " 2>/dev/null || ~/.local/bin/pelk-mobile version 2>/dev/null || echo tolvo:noversion");
  if (r.err) return fail(reach_err(*r.err));
  auto j = nlohmann::json::parse(last_json(r.out).value_or(""), nullptr, false);
  std::string v = json::string_or_empty(j, "version");
  if (!valid_version(v)) v = "0";
  note(target, [&](Host& x) { x.version = v; });
  return v;
}

Done Installer::update(const Context& ctx, const std::string& target) const {
  auto h = find(target);
  if (!h) return Done{{}, {}, ErrNotAdded};
  if (h->terminal_only) return Done{{}, {}, ErrNoBridge};
  auto conn = conn_of(*h);
  auto [sys, err] = probe(ctx, conn);
  if (err) return Done{{}, {}, *err};
  Steps steps = {reached(h->name, sys.os, sys.arch)};
  auto b = build(sys.os, sys.arch);
  if (!b) return Done{{}, steps, b.error()};
  h->os = sys.os;
  h->arch = sys.arch;
  return finish(ctx, conn, *h, *b, h->name, steps);
}

}  // namespace tolvo::hosts
