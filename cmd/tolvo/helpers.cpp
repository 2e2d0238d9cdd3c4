#include "cmd/tolvo/helpers.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "internal/confdir/confdir.hpp"
#include "internal/lan/lan.hpp"
#include "internal/term/term.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::cli {

namespace fs = std::filesystem;

namespace {

constexpr off_t kScreenLogMax = 1 << 20;

std::string hex8(std::string_view path) {
  return crypto::sha256_hex(path).substr(0, 8);
}

std::string cleaned(const Naming& naming, std::string_view name) {
  return naming.safe_name ? naming.safe_name(name) : std::string(name);
}

}  // namespace

std::shared_ptr<log::Logger> make_logger(std::string_view debug_setting) {
  return std::make_shared<log::Logger>(1, debug_setting == "1" ? log::Level::Debug : log::Level::Info);
}

std::string screen_helper() { return screen_helper(confdir::getenv("TOLVO_SCREEN_HELPER"), bin_dir()); }

std::string screen_helper(std::string_view setting, std::string_view bin) {
  std::vector<std::string> candidates{std::string(setting)};
  if (!bin.empty()) {
    candidates.push_back(confdir::join({bin, "..", "Helpers", "tolvo-screen"}));
    candidates.push_back(confdir::join({bin, "tolvo-screen"}));
  }
  for (const auto& c : candidates) {
    if (c.empty()) continue;
    struct stat st{};
    if (::stat(c.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 0111) == 0) continue;
    return confdir::clean(c);
  }
  return "";
}

std::shared_ptr<log::Logger> screen_log(const std::string& dir) {
  const std::string path = dir + "/screen.log";
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kScreenLogMax) ::rename(path.c_str(), (path + ".1").c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return log::default_logger();
  // The logger writes to the descriptor; it is closed when the last user lets go.
  return std::shared_ptr<log::Logger>(new log::Logger(fd, log::Level::Info), [fd](log::Logger* l) {
    delete l;
    ::close(fd);
  });
}

std::string self_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "";
  fs::path real = fs::canonical(p, ec);
  return ec ? p.string() : real.string();
}

std::string bin_dir() {
  std::string p = self_path();
  return p.empty() ? "" : confdir::parent(p);
}

Result<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return fail(errno_error("hostname", "", errno));
  return std::string(buf);
}

std::string computer_name(const std::string& dir, const Naming& naming) {
  if (naming.saved_name)
    if (auto saved = naming.saved_name(dir)) return *saved;
  // The system's own name for this computer; the host name stands in where there is none.
  auto name = system_host_name();
  if (!name) return "This Mac";
  return cleaned(naming, *name);
}

std::string host_name(const std::string& dir, const std::function<Result<std::string>()>& host,
                      const Naming& naming) {
  if (naming.saved_name)
    if (auto saved = naming.saved_name(dir)) return *saved;
  auto name = host ? host() : Result<std::string>(fail("no host name"));
  if (!name) return "Linux";
  std::string_view label = str::trim(*name);
  label = label.substr(0, label.find('.'));
  if (label.empty()) return "Linux";
  return cleaned(naming, label);
}

Result<std::string> random_hex(size_t n) { return crypto::hex_encode(crypto::random_bytes(n)); }

bool tmux_server_up(const Context& ctx, const std::string& socket) { return term::server_up(ctx, socket); }

std::string ssh_socket(const std::string& dir, const ServerUp& up) {
  std::vector<std::string> legacy{dir};
  if (confdir::is_default(dir))
    if (auto old = confdir::legacy_default()) legacy.push_back(*old);
  auto ctx = Context::background().with_timeout(std::chrono::seconds(5));
  for (const auto& folder : legacy) {
    std::string name = "pelk-ssh-" + hex8(folder);
    if (up && up(ctx, name)) return name;
  }
  return "tolvo-ssh-" + hex8(dir);
}

void move_folder(const std::shared_ptr<log::Logger>& logger) {
  auto dir = confdir::dir();
  if (!dir) return;
  auto plan = confdir::legacy_move();
  if (!plan) return;
  if (*dir != plan->to && *dir != plan->from) return;
  auto out = plan->run();
  auto& log = logger ? *logger : *log::default_logger();
  if (out.err && out.err->is(confdir::ErrBothThere)) {
    log.warn("folder", {{"result", "the old folder is left as it is; the new one is used"},
                        {"old", plan->from},
                        {"new", plan->to}});
  } else if (out.err) {
    log.warn("folder", {{"result", "not moved"}, {"old", plan->from}, {"new", plan->to}, {"err", *out.err}});
  } else if (out.moved) {
    log.info("folder", {{"result", "moved"}, {"old", plan->from}, {"new", plan->to}});
  }
}

Result<std::pair<std::string, std::string>> split_host_port(std::string_view hp) {
  auto bad = [&](std::string_view why) { return failf("address {}: {}", hp, why); };
  auto i = hp.rfind(':');
  if (i == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    auto end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad("missing port in address");
    if (end + 1 != i) {
      if (hp[end + 1] == ':') return bad("too many colons in address");
      return bad("missing port in address");
    }
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.substr(k).find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hp.substr(i + 1))};
}

std::string stream_only_addr(std::string_view main_addr) {
  auto hp = split_host_port(main_addr);
  if (!hp) return "127.0.0.1:0";
  const std::string& port = hp->second;
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65534) return "127.0.0.1:0";
  return "127.0.0.1:" + std::to_string(n + 1);
}

Result<std::string> lan_origin(std::string_view addr, std::string_view lan_ip, const FindIp& find) {
  std::string ip(lan_ip);
  if (ip.empty()) ip = TRY(find ? find() : Result<std::string>(fail(lan::ErrNoAddress)));
  auto hp = split_host_port(addr);
  if (!hp) return failf("addr must be host:port, got {}", str::quote(addr));
  return "http://" + ip + ":" + hp->second;
}

Result<std::string> serve_lan_origin(std::string_view addr, std::string_view lan_ip, log::Logger& logger,
                                     const FindIp& find) {
  auto origin = lan_origin(addr, lan_ip, find);
  if (!origin && origin.error().is(lan::ErrNoAddress)) {
    logger.warn("lan", {{"result", "no LAN origin; phones reach this computer through the relay"},
                        {"err", origin.error()}});
    return std::string();
  }
  return origin;
}

}  // namespace tolvo::cli
