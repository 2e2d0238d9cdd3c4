// up, down, status, setup and uninstall: the bridge as the user's launch agent.
#include "cmd/tolvo/standalone.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tolvo/commands.hpp"
#include "cmd/tolvo/helpers.hpp"
#include "internal/accounts/store.hpp"
#include "internal/acp/process.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/hosts/hosts.hpp"
#include "internal/httpapi/setup/setup.hpp"
#include "internal/remote/remote.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "internal/term/term.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/tasks.hpp"
#include "lib/net/client.hpp"
#include "lib/net/http.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kUpWait = 20s;
constexpr auto kSetupWait = 3s;
constexpr auto kAskTimeout = 5s;
constexpr auto kForgetWait = 120s;
constexpr size_t kAnswerLimit = 4096;

Result<std::string> home_dir() {
  const char* h = std::getenv("HOME");
  if (!h || !*h) return fail("$HOME is not defined");
  return std::string(h);
}

// The user database's home folder for this user, or "".
std::string account_home() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

// The system's command that opens a page or a file in the browser.
#ifdef __APPLE__
constexpr const char* kOpener = "open";
#else
constexpr const char* kOpener = "xdg-open";
#endif

Status default_open(const std::string& target) {
  const char* opener = kOpener;
#ifndef __APPLE__
  if (!proc::look_path(opener)) {
    // No desktop opener here: the person opens it by hand.
    std::cout << target << "\n" << std::flush;
    return {};
  }
#endif
  proc::Spec spec;
  spec.argv = {opener, target};
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  auto r = TRY(proc::run(Context::background(), spec));
  // The opener's failure as it is: its exit status, or the signal that ended it.
  if (!r.exit.ok()) return fail(proc::exit_text(r.exit));
  return {};
}

// The port of addr, or the "host:port" failure.
Result<std::string> port_of(const std::string& addr) {
  auto hp = split_host_port(addr);
  if (!hp) return failf("addr must be host:port, got {}", str::quote(addr));
  return hp->second;
}

Error not_opened(const std::string& addr) {
  return Error::format("the bridge on {} did not open its setup page; is it this bridge, with this folder?", addr);
}

// One POST to the running bridge on loopback with the local key; the text field of the answer.
Result<std::string> ask_bridge(const std::string& addr, const std::string& route, const std::string& field) {
  auto dir = TRY(confdir::dir());
  auto key = confdir::read_local_key(dir);
  if (!key) return failf("this bridge has no local key yet; start it with: {} up", command_name());
  auto port = TRY(port_of(addr));

  net::ClientRequest req;
  req.method = "POST";
  req.url = "http://127.0.0.1:" + port + route;
  req.headers.set("X-Pelk-Local", *key);
  req.timeout = kAskTimeout;
  req.connect_timeout = kAskTimeout;
  std::string body;
  bool cut = false;
  req.on_data = [&](std::string_view piece) {
    body.append(piece.substr(0, kAnswerLimit - body.size()));
    cut = body.size() >= kAnswerLimit;
    return !cut;
  };
  auto r = net::fetch(Context::background().with_timeout(kAskTimeout), req);
  if (!r && !cut) return failf("the Tolvo bridge is not answering on {}. Start it with: {} up", addr, command_name());

  int code = r ? r->status : 200;
  auto refused = [&] {
    std::string line = fmt::format("{} {}", code, net::status_text(code));
    return failf("the bridge on {} did not open its setup page ({}); is it this bridge, with this folder?", addr,
                 str::trim(line));
  };
  if (code != 200) return refused();
  try {
    std::istringstream in(body);
    nlohmann::json j;
    in >> j;
    if (j.is_null()) return std::string();
    if (!j.is_object()) return refused();
    auto it = j.find(field);
    if (it == j.end() || it->is_null()) return std::string();
    if (!it->is_string()) return refused();
    return it->get<std::string>();
  } catch (const std::exception&) {
    return refused();
  }
}

Result<std::string> setup_url(const std::string& addr) {
  auto ticket = TRY(ask_bridge(addr, "/local/ticket", "ticket"));
  if (ticket.empty()) return fail(not_opened(addr));
  auto port = TRY(port_of(addr));
  return "http://127.0.0.1:" + port + "/setup#t=" + ticket;
}

Result<std::string> setup_launcher(const std::string& addr) {
  auto path = TRY(ask_bridge(addr, "/local/launcher", "launcher"));
  auto dir = TRY(confdir::dir());
  std::string clean = confdir::clean(path);
  auto slash = clean.rfind('/');
  std::string name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  if (confdir::parent(clean) != confdir::join({dir, "launch"}) || !launcher_shape(name)) return fail(not_opened(addr));
  return clean;
}

bool missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void forget(const Context& ctx, const std::string& folder, std::ostream& out) {
  // Accounts, with their keys.
  auto accounts = accounts::Store::open(folder);
  int removed = 0;
  for (const auto& a : accounts->list()) removed += accounts->remove(a.id) ? 1 : 0;
  if (removed > 0) out << fmt::format("Removed {} account(s), with their Keychain keys.\n", removed);
  // Every saved remote desktop goes, and its password with it.
  remote::Store remotes(folder, remote::password_file(folder));
  for (const auto& d : remotes.list()) std::ignore = remotes.remove(d.id);
  if (proc::look_path("tmux")) {
    // The agent threads' terminals live on the user's own tmux server, marked as this folder's.
    term::Manager terms;
    terms.client_env = acp::without(proc::current_env(), acp::bridge_secrets());
    const std::string threads = (fs::path(folder) / "acp").string(), mark = confdir::mark(threads);
    terms.adopt_legacy_threads(ctx, confdir::marks(threads), mark);
    for (const auto& name : terms.threads(ctx, mark)) std::ignore = terms.end_thread(ctx, name);
    // SSH shells to other computers live on their own tmux server.
    proc::Spec spec;
    spec.argv = {"tmux", "-L", ssh_socket(folder), "kill-server"};
    spec.out = proc::Stdio::Null;
    spec.err = proc::Stdio::Null;
    std::ignore = proc::run(ctx, spec);  // no server is no failure
  }
  // Sandboxes: the leftovers deleted and the kept ones listed as stopped, then every one removed.
  sandbox::Manager boxes;
  boxes.dir = folder;
  boxes.clean(ctx);
  for (const auto& b : boxes.list()) std::ignore = boxes.remove(ctx, b.session);
}

std::string bridge_base(const std::string& addr_setting) {
  size_t colon = addr_setting.rfind(':');
  if (colon == std::string::npos) return "http://127.0.0.1:8787";
  return "http://127.0.0.1" + addr_setting.substr(colon);
}

std::string local_key() {
  auto dir = confdir::dir();
  if (!dir) return "";
  auto key = confdir::read_local_key(*dir);
  return key ? *key : "";
}

Result<int> local(const Context& ctx, const std::string& base, const std::string& path, const nlohmann::json& body,
                  nlohmann::json* into, std::chrono::milliseconds wait) {
  net::ClientRequest req;
  req.method = "POST";
  req.url = base + path;
  req.body = body.dump();
  req.headers.set("Content-Type", "application/json");
  req.headers.set("X-Pelk-Local", local_key());  // read afresh: the bridge may have made a new one
  req.timeout = wait;
  req.connect_timeout = wait;
  auto r = TRY(net::fetch(ctx, req));
  if (into) {
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_discarded()) *into = std::move(j);
  }
  return r.status;
}

std::function<Status(const std::string&)> open_in_browser = default_open;

bool launcher_shape(std::string_view name) {
  return httpapi::launcher_shape(name);
}

std::string command_name() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string argv0;
  std::getline(f, argv0, '\0');
  if (argv0.empty()) return "tolvo";
  std::error_code ec;
  fs::path p = fs::absolute(argv0, ec);
  std::string name = (ec ? fs::path(argv0) : p.lexically_normal()).filename().string();
  return name.empty() ? "tolvo" : name;
}

std::map<std::string, std::string> agent_env(const std::string& home, const SettingReader& getenv,
                                             const std::string& account) {
  std::map<std::string, std::string> env;
  std::string path;
  for (auto& p : str::split(hosts::agent_path(home, getenv("PATH")), ':'))
    if (p.starts_with("/")) path += (path.empty() ? "" : ":") + p;
  env["PATH"] = path;
  if (auto d = getenv("TOLVO_DIR"); !d.empty()) env["TOLVO_DIR"] = confdir::clean(d);
  if (!account.empty() && confdir::clean(account) != confdir::clean(home)) env["HOME"] = home;
  return env;
}

Result<launch::Options> agent_options(const std::string& addr, bool awake) {
  auto home = TRY(home_dir());
  auto dir = TRY(confdir::dir());
  std::string exe = self_path();
  if (exe.empty()) return fail("cannot find executable path");
  launch::Options o;
  o.home = home;
  o.executable = exe;
  o.addr = addr;
  o.awake = awake;
  o.label = launch::label_for(dir);
  o.env = agent_env(home, [](std::string_view n) { return confdir::getenv(n); }, account_home());
  o.launchd_state = confdir::getenv("TOLVO_LAUNCHD_STATE");
  o.launchd_supervisor = confdir::getenv("TOLVO_LAUNCHD");
  if (const char* c = std::getenv("XDG_CONFIG_HOME")) o.config_home = c;
  return o;
}

bool same_folder(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Status deletable(const std::string& folder) {
  auto def = TRY(confdir::default_dir());
  if (!same_folder(folder, def))
    return failf("{} is a folder chosen with TOLVO_DIR, so it stays; delete the bridge's files in it by hand", folder);
  auto home = TRY(home_dir());
  for (fs::path p = confdir::clean(home);; p = p.parent_path()) {
    if (same_folder(folder, p.string())) return failf("{} holds your home folder, so it stays", folder);
    if (p == p.parent_path() || p.empty()) break;
  }
  return {};
}

Status bring_up(const std::string& addr, bool awake, std::ostream& out) {
  auto o = TRY(agent_options(addr, awake));
  auto ctx = Context::background();
  TRY_STATUS(launch::up(ctx, o));
  if (!launch::wait_healthy(ctx, addr, kUpWait))
    return failf("the bridge was started, but is not answering on {} yet. {} status says how it is", addr,
                 command_name());
  if (launch::starts_at_login(ctx, o)) {
    out << fmt::format(
        "The Tolvo bridge runs in the background on {}. It starts when you log in and starts again if it stops.\n",
        addr);
  } else {
    out << fmt::format(
        "The Tolvo bridge runs in the background on {}. It starts again if it stops, but not when you log in, as "
        "no systemd user manager takes it here; run {} up again after a restart.\n",
        addr, command_name());
  }
  return {};
}

Status bring_down(std::ostream& out) {
  auto o = TRY(agent_options(":8787", false));
  TRY_STATUS(launch::down(Context::background(), o));
  out << fmt::format("The Tolvo bridge is stopped and does not start at login. {} up starts it again.\n",
                     command_name());
  return {};
}

Result<std::string> report_status(const std::string& addr) {
  launch::Options o;
  o.home = TRY(home_dir());
  o.data_dir = confdir::getenv("TOLVO_DIR");
  o.addr = addr;
  return launch::status(Context::background(), o);
}

Status open_setup(const std::string& addr, bool no_open, std::ostream& out) {
  if (!launch::wait_healthy(Context::background(), addr, kSetupWait))
    return failf("the Tolvo bridge is not running on {}. Start it with: {} up", addr, command_name());
  if (no_open) {
    auto url = TRY(setup_url(addr));
    out << "Tolvo setup page, on this Mac only:\n"
        << "  " << url << "\n"
        << fmt::format("This address opens it once, within a minute. For a new one: {} setup --no-open\n",
                       command_name());
    return {};
  }
  auto path = TRY(setup_launcher(addr));
  out << "Opening the Tolvo setup page in this Mac's browser.\n"
      << fmt::format("It opens once, within a minute. For a new one: {} setup\n", command_name());
  out.flush();
  if (auto opened = open_in_browser(path); !opened)
    return failf(
        "{} could not open a browser ({}). Run {} setup --no-open for the page's address; it opens once, within a "
        "minute.",
        kOpener, opened.error().message(), command_name());
  return {};
}

Status uninstall(bool data, std::ostream& out) {
  auto o = TRY(agent_options(":8787", false));
  auto dir = TRY(confdir::dir());
  bool gone = missing(dir);
  if (data && !gone) TRY_STATUS(deletable(dir));
  TRY_STATUS(launch::down(Context::background(), o));
  out << "Removed the background service.\n";
  if (!data || gone) return {};

  forget(Context::background().with_timeout(kForgetWait), dir, out);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(Error::wrapf(Error(ec.message()), "could not delete {}", dir));
  // The link an earlier move left at the older default place now points nowhere.
  if (auto mv = confdir::legacy_move(); mv && mv->to == dir) {
    struct stat st;
    if (::lstat(mv->from.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(mv->from.c_str());
  }
  out << "Deleted " << dir << ".\n";
  return {};
}

SetupHooks standalone_hooks(const std::string& addr) {
  SetupHooks hooks;
  hooks.standalone = true;
  if (auto hp = split_host_port(addr)) {
    hooks.setup_port = hp->second;
    // The openers run in the background; the hook owns them and joins them when it goes.
    auto openers = std::make_shared<TaskGroup>();
    hooks.open_setup = [openers](const std::string& launcher) {
      openers->start("setup opener", [launcher] {
        std::ignore = open_in_browser(launcher);  // in the background there is no one to tell
      });
    };
  }
  return hooks;
}

}  // namespace tolvo::cli
