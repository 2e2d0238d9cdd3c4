// Jobs as units of systemd's user manager, through systemctl --user.
#include "platform/launchd/systemd.hpp"

#include <map>
#include <optional>
#include <tuple>

#include <fmt/format.h>

#include "lib/base/strings.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::launchd::systemd {
namespace {

using namespace std::chrono_literals;

// A stop waits for the job's own exit time-out; this bounds any one call beyond that.
constexpr auto kCallWait = 90s;

struct Ran {
  int code = 127;
  std::string out, err;
};

Ran systemctl(const Context& ctx, std::vector<std::string> args) {
  Ran ran;
  if (!proc::look_path("systemctl")) {
    ran.err = "systemctl is not installed";
    return ran;
  }
  proc::Spec spec;
  spec.argv = {"systemctl", "--user"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  auto r = proc::run(ctx.with_timeout(kCallWait), spec);
  if (!r) {
    ran.err = r.error().message();
    return ran;
  }
  ran.code = r->exit.signal != 0 ? 128 + r->exit.signal : r->exit.code;
  ran.out = std::move(r->out);
  ran.err = std::move(r->err);
  return ran;
}

// One word of a unit line, in double quotes: C escapes for quotes, backslashes and control
// bytes, "%%" for a specifier's sign and, on a command line, "$$" for a variable's.
std::string quoted(std::string_view s, bool command) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '$': out += command ? "$$" : "$"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += ch;
    }
  }
  return out + "\"";
}

// Text in which systemd expands specifiers.
std::string specifiers_kept(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

bool has_control(std::string_view s) {
  for (char ch : s)
    if (auto c = static_cast<unsigned char>(ch); c < 0x20 || c == 0x7f) return true;
  return false;
}

// The program's path, which systemd takes as it is written: no variables, and none of the
// characters it refuses in an executable's name.
Result<std::string> program_word(const std::string& path) {
  if (path.find_first_of("\"\\'") != std::string::npos || has_control(path))
    return failf("systemd: the program {} cannot be written in a unit", str::quote(path));
  return quoted(path, false);
}

// A path setting, which takes no quotes: absolute, on one line, its specifier signs doubled.
Result<std::string> path_value(std::string_view key, const std::string& path) {
  if (!path.starts_with("/") || has_control(path))
    return failf("systemd: {} {} cannot be written in a unit", key, str::quote(path));
  return specifiers_kept(path);
}

Result<std::string> output(std::string_view key, const std::string& path) {
  if (path.empty()) return std::string("null");  // launchd's default: /dev/null
  return "append:" + TRY(path_value(key, path));
}

void remove_unit(const Settings& set, const std::string& name) {
  std::error_code ec;
  fs::remove(set.unit_dir / name, ec);
  // The link enable made, for a manager that did not answer to disable it.
  fs::path wants = set.unit_dir / "default.target.wants" / name;
  if (fs::is_symlink(fs::symlink_status(wants, ec))) fs::remove(wants, ec);
}

std::map<std::string, std::string> properties(const std::string& text) {
  std::map<std::string, std::string> m;
  for (const auto& line : str::split(text, '\n')) {
    auto eq = line.find('=');
    if (eq != std::string::npos) m[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return m;
}

}  // namespace

std::string unit_name(std::string_view label) {
  std::string name;
  for (size_t i = 0; i < label.size(); i++) {
    auto c = static_cast<unsigned char>(label[i]);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' || c == '_' ||
                 c == '-' || (c == '.' && i > 0);
    name += plain ? std::string(1, char(c)) : fmt::format("\\x{:02x}", c);
  }
  return name + ".service";
}

Result<std::string> unit(const Plist& p) {
  std::string description = p.label;
  for (char& c : description)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  auto argv = p.argv();
  std::string exec = TRY(program_word(argv[0]));
  for (size_t i = 1; i < argv.size(); i++) exec += " " + quoted(argv[i], true);

  std::string s;
  s += "[Unit]\n";
  s += "Description=" + specifiers_kept(description) + "\n";
  // As launchd, never give up starting a job that is to be kept alive.
  s += "StartLimitIntervalSec=0\n";
  s += "\n[Service]\n";
  // exec, not simple: a program that cannot be started fails the start.
  s += "Type=exec\n";
  s += "ExecStart=" + exec + "\n";
  for (const auto& [k, v] : p.environment) s += "Environment=" + quoted(k + "=" + v, false) + "\n";
  s += "WorkingDirectory=" +
       (p.working_directory.empty() ? std::string("/") : TRY(path_value("WorkingDirectory", p.working_directory))) + "\n";
  s += "StandardOutput=" + TRY(output("StandardOutPath", p.standard_out_path)) + "\n";
  s += "StandardError=" + TRY(output("StandardErrorPath", p.standard_error_path)) + "\n";
  s += std::string("Restart=") + (p.keep_alive ? "always" : "no") + "\n";
  s += fmt::format("RestartSec={}\n", p.throttle_interval);
  s += fmt::format("TimeoutStopSec={}\n", p.exit_timeout);
  // Only the program is stopped: what it starts in sessions of its own (terminals) outlives it,
  // as under launchd, and the program ends the rest itself.
  s += "KillMode=process\n";
  s += "\n[Install]\nWantedBy=default.target\n";
  return s;
}

int bootstrap(const Context& ctx, const Settings& set, const Plist& p, std::ostream& err) {
  const std::string name = unit_name(p.label);
  auto tell = [&](const std::string& why) {
    err << "Bootstrap failed: 5: Input/output error\n" << why << (why.ends_with("\n") ? "" : "\n");
  };
  auto failed = [&](const std::string& why) {
    tell(why);
    return kNotTaken;
  };
  if (systemctl(ctx, {"is-active", "--quiet", name}).code == 0) {
    tell(p.label + " is already loaded");
    return 5;
  }
  auto text = unit(p);
  if (!text) return failed(text.error().message());
  if (auto made = files::make_dirs(set.unit_dir); !made) return failed(made.error().message());
  if (auto w = files::write_atomic(set.unit_dir / name, *text); !w) return failed(w.error().message());

  // A unit that cannot be started leaves nothing behind to start at the next login.
  auto undo = [&](const Ran& r) {
    std::ignore = systemctl(ctx, {"disable", name});
    remove_unit(set, name);
    std::ignore = systemctl(ctx, {"daemon-reload"});
    return failed(r.err.empty() ? fmt::format("systemctl: exit status {}", r.code) : r.err);
  };
  if (auto r = systemctl(ctx, {"daemon-reload"}); r.code != 0) return undo(r);
  if (!p.starts_at_load()) return 0;
  if (auto r = systemctl(ctx, {"enable", name}); r.code != 0) return undo(r);
  if (auto r = systemctl(ctx, {"start", name}); r.code != 0) return undo(r);
  return 0;
}

int bootout(const Context& ctx, const Settings& set, const std::string& label, std::ostream& err) {
  (void)err;
  const std::string name = unit_name(label);
  std::error_code ec;
  bool had = fs::exists(fs::symlink_status(set.unit_dir / name, ec));
  if (!user_manager(ctx)) {
    // Nothing can be stopped; at least the unit does not start at the next login.
    remove_unit(set, name);
    return had ? 0 : 3;
  }
  if (had) std::ignore = systemctl(ctx, {"disable", name});
  Ran stop = systemctl(ctx, {"stop", name});
  remove_unit(set, name);
  if (had) std::ignore = systemctl(ctx, {"daemon-reload"});
  return had || stop.code == 0 ? 0 : 3;
}

int print(const Context& ctx, const std::string& target, const std::string& label, std::ostream& out) {
  if (!user_manager(ctx)) return 113;
  Ran r = systemctl(ctx, {"show", "--property=LoadState,ActiveState,SubState,MainPID,NRestarts,ExecMainStatus,FragmentPath",
                          unit_name(label)});
  if (r.code != 0) return 113;
  auto props = properties(r.out);
  const std::string load = props["LoadState"], active = props["ActiveState"];
  bool running = active == "active" || active == "reloading" || active == "deactivating";
  bool known = (!load.empty() && load != "not-found") || running || active == "activating";
  if (!known) return 113;
  std::string pid = props["MainPID"];
  bool has_pid = !pid.empty() && pid != "0";
  std::string state = running ? "running" : active == "activating" ? "waiting" : "not running";
  out << target << " = {\n";
  out << "\tactive count = " << (has_pid ? 1 : 0) << "\n";
  out << "\tpath = " << props["FragmentPath"] << "\n";
  out << "\ttype = LaunchAgent\n";
  out << "\tstate = " << state << "\n\n";
  out << "\truns = " << props["NRestarts"] << "\n";
  if (has_pid) out << "\tpid = " << pid << "\n";
  out << "\tlast exit code = " << props["ExecMainStatus"] << "\n";
  out << "}\n";
  return 0;
}

}  // namespace tolvo::launchd::systemd

namespace tolvo::launchd {

bool user_manager(const Context& ctx) { return systemd::systemctl(ctx, {"show-environment"}).code == 0; }

bool at_login(const Context& ctx, const Settings& settings, const std::string& label) {
  std::error_code ec;
  return fs::exists(settings.unit_dir / systemd::unit_name(label), ec) && user_manager(ctx);
}

}  // namespace tolvo::launchd
