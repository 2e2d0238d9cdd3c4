#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <tuple>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/errno.hpp"
#include "internal/confdir/confdir.hpp"
#include "internal/launch/launch.hpp"
#include "lib/files/files.hpp"
#include "lib/net/client.hpp"
#include "lib/proc/proc.hpp"
#ifndef __APPLE__
#include "platform/launchd/launchd.hpp"
#endif

namespace tolvo::launch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kPoll = 250ms;
constexpr auto kDefaultFreeWait = 25s;

fs::path agents_dir(const std::string& home) { return fs::path(home) / "Library" / "LaunchAgents"; }

// The address as it is dialled: "127.0.0.1" in front of a bare ":port".
std::string probe_addr(const std::string& addr) { return addr.starts_with(":") ? "127.0.0.1" + addr : addr; }

Error ctx_err(const Context& ctx) { return ctx.err().value_or(ErrCanceled); }

// 0 when the path can be looked at (links followed), else the errno of the look.
int stat_errno(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? 0 : errno;
}

#ifndef __APPLE__
launchd::Settings stand_in(const Options& o) {
  return launchd::settings(o.launchd_state, o.launchd_supervisor, o.home, o.config_home);
}
#endif

}  // namespace

fs::path Options::plist_path() const { return agents_dir(home) / (label_or_default() + ".plist"); }

std::string Options::domain() const { return "gui/" + std::to_string(getuid()); }

Status Options::run_command(const Context& ctx, const std::string& program, const std::vector<std::string>& args) const {
  if (run) return run(ctx, program, args);
#ifndef __APPLE__
  // This system has no launchd; its stand-in answers the same commands.
  if (program == "launchctl" && !proc::look_path(program)) {
    std::ostringstream discard;
    int code = launchd::launchctl(ctx, stand_in(*this), args, discard, discard);
    if (code != 0) return failf("launchctl {}: exit status {}", args.empty() ? "" : args[0], code);
    return {};
  }
#endif
  proc::Spec spec;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  proc::Exit exit = TRY(proc::run(ctx, spec)).exit;
  if (!exit.ok()) {
    if (exit.signal != 0) return failf("{}: signal {}", program, exit.signal);
    return failf("{}: exit status {}", program, exit.code);
  }
  return {};
}

std::string label_for(std::string_view folder) {
  if (folder.empty() || confdir::is_default(folder)) return std::string(kDefaultLabel);
  return fmt::format("{}.{}", kDefaultLabel, confdir::mark(folder));
}

std::optional<std::string> legacy_label(std::string_view label) {
  if (label == kDefaultLabel) return std::string(kLegacyLabel);
  std::string prefix = std::string(kDefaultLabel) + ".";
  if (label.starts_with(prefix)) return std::string(kLegacyLabel) + "." + std::string(label.substr(prefix.size()));
  return std::nullopt;
}

Status Options::remove_legacy(const Context& ctx) const {
  auto old = legacy_label(label_or_default());
  if (!old) return {};
  fs::path path = agents_dir(home) / (*old + ".plist");
  if (stat_errno(path) == ENOENT) return {};
  std::ignore = run_command(ctx, "launchctl", {"bootout", domain() + "/" + *old});
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return failf("remove {}: {}", path.string(), ec.message());
  return {};
}

std::string xml_text(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string plist(const Options& o) {
  std::vector<std::string> args = {o.executable, "--addr", o.addr};
  if (o.awake) args.push_back("--awake");
  args.push_back("serve");
  args.push_back("--standalone");

  std::string s;
  s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  s += "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  s += "<plist version=\"1.0\"><dict>\n";
  s += "<key>Label</key><string>" + xml_text(o.label_or_default()) + "</string>\n";
  s += "<key>ProgramArguments</key><array>\n";
  for (const auto& a : args) s += "<string>" + xml_text(a) + "</string>\n";
  s += "</array>\n";
  s += "<key>EnvironmentVariables</key><dict>\n";
  s += "<key>TOLVO_QUIET</key><string>1</string>\n";
  // std::map keeps its keys in ascending byte order.
  for (const auto& [k, v] : o.env) {
    if (k == "TOLVO_QUIET") continue;
    s += "<key>" + xml_text(k) + "</key><string>" + xml_text(v) + "</string>\n";
  }
  s += "</dict>\n";
  s += "<key>RunAtLoad</key><true/>\n";
  s += "<key>KeepAlive</key><true/>\n";
  s += "<key>ThrottleInterval</key><integer>10</integer>\n";
  s += "</dict></plist>\n";
  return s;
}

bool pause(const Context& ctx, std::chrono::milliseconds d) { return !ctx.wait_for(d); }

Status addr_free(const std::string& addr) {
  std::string target = probe_addr(addr);
  auto colon = target.rfind(':');
  if (colon == std::string::npos) return {};
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return {};
  auto deadline = Clock::now() + 300ms;
  bool taken = false;
  for (addrinfo* ai = res; ai && !taken; ai = ai->ai_next) {
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      taken = true;
    } else if (errno == EINPROGRESS) {
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, int(left));
        if (r < 0 && errno == EINTR) continue;
        if (r > 0) {
          int soerr = 0;
          socklen_t len = sizeof soerr;
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
          taken = soerr == 0;
        }
        break;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  if (!taken) return {};
  return failf(
      "{} is already in use, as by Tolvo Companion or a bridge started in Terminal. Quit that first, or choose "
      "another address with --addr",
      addr);
}

Status wait_free(const Context& ctx, const std::string& addr, Clock::time_point deadline) {
  auto st = addr_free(addr);
  while (!st && Clock::now() < deadline) {
    if (!pause(ctx, kPoll)) return st;
    st = addr_free(addr);
  }
  return st;
}

std::optional<Health> get_health(const Context& ctx, const std::string& addr) {
  net::ClientRequest req;
  req.method = "GET";
  req.url = "http://" + probe_addr(addr) + "/healthz";
  req.timeout = 2s;
  req.connect_timeout = 2s;
  std::string body;
  req.on_data = [&](std::string_view piece) {
    body.append(piece.substr(0, 4096 - body.size()));
    return body.size() < 4096;
  };
  auto r = net::fetch(ctx.with_timeout(2s), req);
  if (!r && body.size() < 4096) return std::nullopt;
  try {
    std::istringstream in(body);
    nlohmann::json j;
    in >> j;  // the first JSON value; what follows it is not looked at
    if (!j.is_object()) return std::nullopt;
    auto ok = j.find("ok");
    if (ok == j.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    Health h;
    if (auto d = j.find("daemon"); d != j.end()) {
      if (d->is_string()) h.daemon = d->get<std::string>();
      else if (!d->is_null()) return std::nullopt;
    }
    return h;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool wait_healthy(const Context& ctx, const std::string& addr, std::chrono::milliseconds d) {
  auto end = Clock::now() + d;
  Context bounded = ctx.with_deadline(end);
  for (;;) {
    if (get_health(bounded, addr)) return true;
    if (ctx.done() || Clock::now() >= end) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (!pause(ctx, std::min<std::chrono::milliseconds>(kPoll, left))) return false;
    if (Clock::now() >= end) return false;
  }
}

Status up(const Context& ctx, const Options& o) {
  if (o.home.empty() || o.executable.empty() || o.addr.empty()) return fail("up needs a home, a binary, and an address");
  TRY_STATUS(o.remove_legacy(ctx));
  const std::string target = o.service_target();
  std::ignore = o.run_command(ctx, "launchctl", {"bootout", target});

  auto deadline = Clock::now() + (o.free_wait.count() > 0 ? o.free_wait : std::chrono::milliseconds(kDefaultFreeWait));
  while (o.run_command(ctx, "launchctl", {"print", target}) && Clock::now() < deadline) {
    if (!pause(ctx, kPoll)) return fail(ctx_err(ctx));
  }
  TRY_STATUS(wait_free(ctx, o.addr, deadline));

  TRY_STATUS(files::make_dirs(agents_dir(o.home), fs::perms(0700)));
  const fs::path path = o.plist_path();
  TRY_STATUS(files::write_atomic(path, plist(o), fs::perms(0600)));

  for (int attempt = 0; attempt < 3; attempt++) {
    if (attempt > 0 && !pause(ctx, 1s)) break;
    if (o.run_command(ctx, "launchctl", {"bootstrap", o.domain(), path.string()})) return {};
  }
  std::error_code ec;
  fs::remove(path, ec);
  return fail("launchctl bootstrap failed");
}

bool starts_at_login(const Context& ctx, const Options& o) {
#ifdef __APPLE__
  (void)ctx;
  (void)o;
  return true;
#else
  if (o.run || proc::look_path("launchctl")) return true;
  return launchd::at_login(ctx, stand_in(o), o.label_or_default());
#endif
}

Status down(const Context& ctx, const Options& o) {
  if (o.home.empty()) return fail("down needs a home");
  std::ignore = o.run_command(ctx, "launchctl", {"bootout", o.service_target()});
  const fs::path path = o.plist_path();
  std::error_code ec;
  if (!fs::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
    return failf("remove {}: {}", path.string(), ec.message());
  return o.remove_legacy(ctx);
}

Result<std::string> status(const Context& ctx, const Options& o) {
  std::string bridge = "stopped", daemon = "unknown";
  if (auto h = get_health(ctx, o.addr)) {
    bridge = "running";
    if (h->daemon == "up" || h->daemon == "down") daemon = h->daemon;
  }
  int n = TRY(device_count(o.home, o.data_dir));
  return fmt::format("bridge: {}\ndaemon: {}\ndevices: {}\nreach: lan\n", bridge, daemon, n);
}

namespace {

// The number of elements of the array under key, when text is an object holding one.
int count_array(const std::string& text, const char* key) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  if (key == nullptr && j.is_array()) return int(j.size());
  if (j.is_object()) {
    auto it = j.find(key ? key : "devices");
    if (it != j.end() && it->is_array()) return int(it->size());
  }
  return 0;
}

}  // namespace

Result<int> device_count(const std::string& home, const std::string& data_dir) {
  std::string dir = data_dir;
  if (dir.empty()) {
#ifdef __APPLE__
    fs::path base = fs::path(home) / "Library" / "Application Support";
    fs::path current = base / "Tolvo", older = base / "pelk-mobile";
#else
    fs::path base = fs::path(home) / ".config";
    fs::path current = base / "tolvo", older = base / "pelk-mobile";
#endif
    dir = (stat_errno(current) == ENOENT ? older : current).string();
  }
  fs::path folder = dir;
  auto devices = TRY(files::read_if_exists(folder / "devices.json"));
  int rows = 0;
  if (devices) {
    rows = count_array(*devices, nullptr);
  } else if (int e = stat_errno(folder / "key"); e == 0) {
    rows = 1;  // paired under the pairing key before devices were listed
  } else if (e != ENOENT) {
    return fail(errno_error("stat", (folder / "key").string(), e));
  }
  int guests = 0;
  if (auto g = files::read_if_exists(folder / "guests.json"); g && g->has_value()) guests = count_array(**g, "guests");
  return rows + guests;
}

}  // namespace tolvo::launch
