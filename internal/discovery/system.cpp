// The system's side of the address choice: its interfaces and the address it would send from.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "internal/discovery/discovery.hpp"
#include "internal/lan/lan.hpp"

namespace tolvo::discovery {

namespace {

// The local address of a UDP socket connected towards a documentation address: the one the
// routing table would send from. Connecting a datagram socket sends nothing.
std::optional<Addr> outbound() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9);
  ::inet_pton(AF_INET, "192.0.2.1", &to.sin_addr);
  std::optional<Addr> out;
  sockaddr_in me{};
  socklen_t len = sizeof me;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) {
    out = Addr(boost::asio::ip::address_v4(ntohl(me.sin_addr.s_addr)));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<Addr> system_lan_addr() {
  auto list = lan::addresses();
  if (!list) return std::nullopt;
  std::map<std::string, Iface> by_name;
  for (const lan::Address& a : *list) {
    if (a.name.empty()) continue;
    auto [it, fresh] = by_name.try_emplace(a.name);
    Iface& f = it->second;
    if (fresh) f.index = static_cast<int>(a.index);
    f.flags = a.flags;
    // Only addresses given with a mask count; the link-layer entries carry none.
    if (!a.has_mask || !a.ip) continue;
    Addr ip = *a.ip;
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
      ip = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
    }
    f.addrs.push_back(ip);
  }
  std::vector<Iface> ifaces;
  for (auto& [name, f] : by_name) ifaces.push_back(std::move(f));
  return lan_addr(ifaces, outbound());
}

}  // namespace tolvo::discovery
