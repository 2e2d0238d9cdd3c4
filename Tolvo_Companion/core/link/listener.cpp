#include "Tolvo_Companion/core/link/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base/strings.hpp"

namespace tolvo::companion {

namespace {

std::optional<uint32_t> hex32(std::string_view s) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0100007F:2253" or the 32-digit IPv6 form: the address as text (an IPv4-mapped one as its
// IPv4 form) and the port.
std::optional<std::pair<std::string, int>> endpoint(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto addr = s.substr(0, colon);
  auto port = hex32(s.substr(colon + 1));
  if (!port) return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {0};
  if (addr.size() == 8) {
    auto v = hex32(addr);
    if (!v) return std::nullopt;
    in_addr a{};
    a.s_addr = *v;  // the kernel prints the address's bytes as one native word
    ::inet_ntop(AF_INET, &a, text, sizeof text);
  } else if (addr.size() == 32) {
    in6_addr a{};
    for (int i = 0; i < 4; ++i) {
      auto v = hex32(addr.substr(size_t(i) * 8, 8));
      if (!v) return std::nullopt;
      std::memcpy(&a.s6_addr[i * 4], &*v, 4);
    }
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ::inet_ntop(AF_INET, &a.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
  } else {
    return std::nullopt;
  }
  return std::pair<std::string, int>{text, int(*port)};
}

std::string plain(std::string ip) {
  if (ip.starts_with("::ffff:") && ip.find('.') != std::string::npos) return ip.substr(7);
  return ip;
}

std::string read_all(const char* path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<uid_t> server_uid(std::string_view table, const net::Connected& conn) {
  const std::string server_ip = plain(conn.remote_ip), client_ip = plain(conn.local_ip);
  for (const auto& line : str::split(table, '\n')) {
    std::vector<std::string> f;
    for (auto& w : str::split(line, ' '))
      if (!w.empty()) f.push_back(std::move(w));
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    if (f.size() < 8 || f[0] == "sl") continue;
    auto local = endpoint(f[1]), rem = endpoint(f[2]);
    if (!local || !rem) continue;
    if (local->first != server_ip || local->second != conn.remote_port) continue;
    if (rem->first != client_ip || rem->second != conn.local_port) continue;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) continue;
    return uid;
  }
  return std::nullopt;
}

bool served_by(const net::Connected& conn, uid_t uid) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto owner = server_uid(read_all(path), conn)) return *owner == uid;
  }
  return false;
}

}  // namespace tolvo::companion
