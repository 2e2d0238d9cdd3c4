// This computer's tailnet addresses, from the Tailscale tool, and the texts phones dial.
#include <poll.h>
#include <unistd.h>

#include <charconv>

#include "internal/lan/lan.hpp"
#include "internal/paths/paths.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::paths {

namespace {

using namespace std::chrono_literals;

constexpr auto kStatusWait = 3s;
constexpr auto kKeep = 30s;

Ip unmap(const Ip& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

// 100.64.0.0/10, the shared address space Tailscale gives its machines addresses from.
bool in_tailnet(const Ip& ip) {
  Ip a = unmap(ip);
  return a.is_v4() && (a.to_v4().to_uint() & 0xFFC00000u) == 0x64400000u;
}

std::optional<int> port_number(std::string_view p) {
  int n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || n < 1 || n > 65535) return std::nullopt;
  return n;
}

}  // namespace

std::vector<Ip> Tailscale::addresses(const Context& ctx) {
  std::lock_guard lock(mu_);
  auto t = clock ? clock() : Clock::now();
  auto keep_for = keep > 0ms ? std::chrono::duration_cast<Clock::duration>(keep) : Clock::duration(kKeep);
  if (has_ && t - at_ < keep_for) return last_;
  last_ = look(ctx);
  at_ = t;
  has_ = true;
  return last_;
}

std::vector<Ip> Tailscale::look(const Context& ctx) {
  auto ips = own ? own() : interface_addrs();
  if (!ips) return {};
  std::vector<Ip> candidates;
  for (const auto& ip : *ips) {
    if (in_tailnet(ip)) candidates.push_back(unmap(ip));
  }
  if (candidates.empty()) return {};
  Context limited = ctx.with_timeout(kStatusWait);
  auto text = status ? status(limited) : run_status(limited, environ);
  if (!text) return {};
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return {};
  auto state = j.find("BackendState");
  auto self = j.find("Self");
  if (state == j.end() || !state->is_string() || *state != "Running" || self == j.end() || !self->is_object()) {
    return {};
  }
  std::vector<Ip> out;
  auto list = self->find("TailscaleIPs");
  if (list == self->end() || !list->is_array()) return out;
  for (const auto& v : *list) {
    if (!v.is_string()) continue;
    boost::system::error_code ec;
    Ip ip = boost::asio::ip::make_address(v.get<std::string>(), ec);
    if (ec) continue;
    ip = unmap(ip);
    for (const auto& c : candidates) {
      if (c == ip) {
        out.push_back(ip);
        break;
      }
    }
  }
  return out;
}

Result<std::string> run_status(const Context& ctx, const std::vector<std::string>& environ) {
  // The macOS app's own copy of the tool has no place on other systems.
  auto bin = proc::look_path("tailscale");
#if defined(__APPLE__)
  if (!bin && std::filesystem::exists("/Applications/Tailscale.app/Contents/MacOS/Tailscale")) {
    bin = "/Applications/Tailscale.app/Contents/MacOS/Tailscale";
  }
#endif
  if (!bin) return fail("tailscale is not installed");
  proc::Spec spec;
  spec.argv = {bin->string(), "status", "--json"};
  spec.env = proc::plain_env(environ);
  spec.inherit_env = false;
  spec.err = proc::Stdio::Null;
  spec.own_group = true;
  auto child = TRY(proc::Child::start(spec));
  std::string out;
  bool over = false;
  int fd = child.stdout_fd();
  while (fd >= 0) {
    if (ctx.done()) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[65536];
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t room = Tailscale::kMaxStatus - out.size();
    if (static_cast<size_t>(got) > room) {
      over = true;
      out.append(buf, room);
    } else {
      out.append(buf, static_cast<size_t>(got));
    }
  }
  auto exit = TRY(child.wait(ctx, 0ms));
  if (!exit.ok()) return failf("tailscale status: exit {}", exit.code);
  if (over) return fail("tailscale status is too long");
  return out;
}

Result<std::vector<Ip>> interface_addrs() {
  std::vector<Ip> out;
  for (const auto& a : TRY(lan::addresses())) {
    if (a.ip) out.push_back(unmap(*a.ip));
  }
  return out;
}

std::vector<std::string> reachable(std::string_view listen, const std::vector<Ip>& ips) {
  std::string_view host, port;
  if (listen.starts_with('[')) {
    auto close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') return {};
    host = listen.substr(1, close - 1);
    port = listen.substr(close + 2);
  } else {
    auto colon = listen.rfind(':');
    if (colon == std::string_view::npos) return {};
    host = listen.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return {};
    port = listen.substr(colon + 1);
  }
  auto n = port_number(port);
  if (!n) return {};
  std::optional<Ip> only;
  if (!host.empty()) {
    boost::system::error_code ec;
    Ip h = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) return {};
    h = unmap(h);
    if (!h.is_unspecified()) only = h;
  }
  std::vector<std::string> out;
  for (const auto& ip : ips) {
    if (only && *only != ip) continue;
    std::string text = ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string();
    out.push_back(text + ":" + std::to_string(*n));
  }
  return out;
}

}  // namespace tolvo::paths
