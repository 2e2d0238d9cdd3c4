#include "Tolvo_Companion/core/link/listener.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

// The kernel's own record of the one socket serving conn, asked by its four addresses through
// sock_diag: the same owner /proc/net/tcp shows, without the kernel writing out every socket
// of the machine (tens of milliseconds on a busy one).
std::optional<uid_t> diag_uid(const net::Connected& conn) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  timeval tv{.tv_sec = 0, .tv_usec = 500'000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string server = plain(conn.remote_ip), client = plain(conn.local_ip);
  for (int family : {AF_INET, AF_INET6}) {
    struct {
      nlmsghdr nlh;
      inet_diag_req_v2 req;
    } msg{};
    msg.nlh.nlmsg_len = sizeof msg;
    msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.nlh.nlmsg_flags = NLM_F_REQUEST;
    msg.req.sdiag_family = uint8_t(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(uint16_t(conn.remote_port));
    msg.req.id.idiag_dport = htons(uint16_t(conn.local_port));
    msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    auto put = [&](const std::string& ip, __be32* out) {
      if (family == AF_INET) return ::inet_pton(AF_INET, ip.c_str(), out) == 1;
      // An IPv6 socket serving IPv4 holds the mapped form.
      std::string six = ip.find(':') == std::string::npos ? "::ffff:" + ip : ip;
      return ::inet_pton(AF_INET6, six.c_str(), out) == 1;
    };
    if (!put(server, msg.req.id.idiag_src) || !put(client, msg.req.id.idiag_dst)) continue;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY && h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return static_cast<uid_t>(reinterpret_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid);
      break;  // an error: no such socket in this family
    }
  }
  return std::nullopt;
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
  if (auto owner = diag_uid(conn)) return *owner == uid;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto owner = server_uid(read_all(path), conn)) return *owner == uid;
  }
  return false;
}

}  // namespace tolvo::companion
