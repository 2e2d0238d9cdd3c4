// Local guards: routes kept to the Mac's own unproxied callers, most with the local key.
#include <arpa/inet.h>

#include <cstring>
#include <iterator>

#include "internal/httpapi/ip.hpp"
#include "internal/httpapi/server.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

bool Ip::loopback() const {
  if (v4) return bytes[12] == 127;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return bytes == one;
}

bool Ip::unspecified() const {
  if (v4) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return bytes == std::array<uint8_t, 16>{};
}

bool Ip::multicast() const { return v4 ? (bytes[12] & 0xF0) == 0xE0 : bytes[0] == 0xFF; }

bool Ip::link_local_v6() const { return !v4 && bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80; }

Ip Ip::unmap() const {
  if (v4) return *this;
  static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(bytes.data(), prefix, 12) != 0) return *this;
  Ip out = *this;
  out.v4 = true;
  return out;
}

std::optional<Ip> parse_ip(std::string_view text, bool allow_zone) {
  std::string s(text);
  Ip ip;
  if (auto pct = s.find('%'); pct != std::string::npos) {
    if (!allow_zone || s.find(':') == std::string::npos) return std::nullopt;
    ip.zone = s.substr(pct + 1);
    if (ip.zone.empty()) return std::nullopt;
    s.resize(pct);
  }
  in_addr a4{};
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.v4 = true;
    ip.bytes[10] = 0xFF;
    ip.bytes[11] = 0xFF;
    std::memcpy(ip.bytes.data() + 12, &a4, 4);
    if (!ip.zone.empty()) return std::nullopt;
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

namespace {

// The host and port of "host:port" or "[host]:port", in place.
bool split_view(std::string_view addr, std::string_view& host, std::string_view& port) {
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h;
  if (!addr.empty() && addr.front() == '[') {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    h = addr.substr(1, close - 1);
  } else {
    h = addr.substr(0, colon);
    if (h.find(':') != std::string_view::npos) return false;
  }
  if (h.find('[') != std::string_view::npos || h.find(']') != std::string_view::npos) return false;
  host = h;
  port = addr.substr(colon + 1);
  return true;
}

// client_ip without a copy.
std::string_view client_ip_view(const net::Request& r) {
  std::string_view host, port;
  if (split_view(r.remote_addr, host, port) && !host.empty()) return host;
  return r.remote_addr;
}

}  // namespace

bool split_host_port(std::string_view addr, std::string& host, std::string& port) {
  std::string_view h, p;
  if (!split_view(addr, h, p)) return false;
  host = std::string(h);
  port = std::string(p);
  return true;
}

namespace {
constexpr std::string_view kProxyHeaders[] = {"X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto", "X-Real-IP",
                                              "Forwarded",       "CF-Connecting-IP", "Cf-Ray"};
}

// One pass over the fields, as the guards ask this several times a call. Only the first
// field of each name counts, as in a lookup by name.
bool forwarded(const net::Request& r) {
  unsigned seen = 0;
  for (const auto& [name, value] : r.headers.all()) {
    for (size_t i = 0; i < std::size(kProxyHeaders); ++i) {
      if (!str::iequals(name, kProxyHeaders[i])) continue;
      if (!(seen & (1u << i)) && !str::trim(value).empty()) return true;
      seen |= 1u << i;
      break;
    }
  }
  return false;
}

bool address_host(std::string_view host) {
  std::string h, port;
  std::string text(host);
  if (split_host_port(text, h, port)) text = h;
  if (!text.empty() && text.front() == '[') text.erase(0, 1);
  if (!text.empty() && text.back() == ']') text.pop_back();
  if (parse_ip(text, true)) return true;
  if (!text.empty() && text.back() == '.') text.pop_back();
  std::string low = str::lower(text);
  constexpr std::string_view kLocal = ".local";
  return low.size() > kLocal.size() && low.ends_with(kLocal);
}

bool from_browser(const net::Request& r) {
  for (const char* h : {"Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode", "Sec-Fetch-Dest"}) {
    if (r.headers.has(h)) return true;
  }
  return !address_host(r.host);
}

std::string client_ip(const net::Request& r) { return std::string(client_ip_view(r)); }

bool loopback_peer(const net::Request& r) {
  auto ip = parse_ip(client_ip_view(r), false);
  if (!ip || !ip->unmap().loopback()) return false;
  return !forwarded(r);
}

bool Guards::local_only(net::ResponseWriter& w, const net::Request& r) const {
  if (loopback_peer(r)) return true;
  not_found(w);
  return false;
}

namespace {

bool key_matches(std::string_view got, std::string_view key) {
  return !key.empty() && crypto::constant_time_equal(got, key);
}

}  // namespace

bool Guards::local_header(const net::Request& r) const {
  return key_matches(r.headers.value("X-Pelk-Local"), local_key);
}

bool Guards::local_guard(net::ResponseWriter& w, const net::Request& r) const { return local_door(w, r, local_key); }

bool Guards::page_passes(const net::Request& r) const {
  std::string got = r.headers.value("X-Pelk-Local");
  if (got.empty()) got = r.query("k");
  return loopback_peer(r) && key_matches(got, local_key);
}

bool Guards::page_guard(net::ResponseWriter& w, const net::Request& r) const {
  if (page_passes(r)) return true;
  not_found(w);
  return false;
}

bool local_door_passes(const net::Request& r, std::string_view key) {
  return loopback_peer(r) && key_matches(r.headers.value("X-Pelk-Local"), key);
}

bool local_door(net::ResponseWriter& w, const net::Request& r, std::string_view key) {
  if (local_door_passes(r, key)) return true;
  not_found(w);
  return false;
}

namespace {

bool loopback_host(std::string host) {
  std::string name, port;
  if (split_host_port(host, name, port)) host = name;
  size_t from = host.find_first_not_of("[]");
  if (from == std::string::npos) return false;
  host = host.substr(from, host.find_last_not_of("[]") - from + 1);
  if (str::lower(host) == "localhost") return true;
  auto ip = parse_ip(host, false);
  return ip && ip->unmap().loopback();
}

}  // namespace

bool from_this_mac(const net::Request& r) {
  if (!loopback_peer(r)) return false;
  // The relay agent adds the first two to every call it replays from a phone; a join call
  // carries the third. Present at all, even empty, is enough.
  for (const char* h : {"X-Pelk-Channel", "X-Pelk-Channel-Key", "X-Pelk-Join"}) {
    if (r.headers.has(h)) return false;
  }
  return loopback_host(r.host);
}

bool own_origin(const net::Request& r) {
  std::string origin = r.headers.value("Origin");
  return origin.empty() || origin == "http://" + r.host;
}

bool Guards::setup_passes(const net::Request& r) const {
  // Every check runs and every refusal is the same, so a caller cannot tell which one failed.
  std::string got = r.headers.value("X-Pelk-Local");
  bool ok = !local_key.empty();
  ok = from_this_mac(r) && ok;
  ok = own_origin(r) && ok;
  ok = crypto::constant_time_equal(got, local_key) && ok;
  return ok;
}

bool Guards::setup_guard(net::ResponseWriter& w, const net::Request& r) const {
  if (setup_passes(r)) return true;
  not_found(w);
  return false;
}

bool Guards::owner_setup_passes(const net::Request& r) const {
  // A bridge without a proper local key never serves owner setup, whatever the call carries.
  if (local_key.size() != 64 || local_key.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  return setup_passes(r);
}

bool Guards::owner_setup_guard(net::ResponseWriter& w, const net::Request& r) const {
  if (owner_setup_passes(r)) return true;
  not_found(w);
  return false;
}

bool request_is_tls(const net::Request& r) {
  // The doors serve plain HTTP; TLS is only ever ended in front of them.
  if (str::lower(str::trim(r.headers.value("X-Forwarded-Proto"))) == "https") return true;
  return str::lower(r.headers.value("Cf-Visitor")).find("\"scheme\":\"https\"") != std::string::npos;
}

}  // namespace tolvo::httpapi
