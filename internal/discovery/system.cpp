// The system's side of the address choice: its interfaces and the address it would send from.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "internal/discovery/discovery.hpp"

namespace tolvo::discovery {

namespace {

std::optional<Addr> addr_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return Addr(boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    boost::asio::ip::address_v6::bytes_type b;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), b.begin());
    boost::asio::ip::address_v6 v6(b);
    if (v6.is_v4_mapped()) return Addr(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6));
    return Addr(v6);
  }
  return std::nullopt;
}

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
    out = addr_of(reinterpret_cast<sockaddr*>(&me));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::optional<Addr> system_lan_addr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::map<std::string, Iface> by_name;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_name == nullptr) continue;
    auto [it, fresh] = by_name.try_emplace(i->ifa_name);
    Iface& f = it->second;
    if (fresh) f.index = static_cast<int>(::if_nametoindex(i->ifa_name));
    f.flags = i->ifa_flags;
    // Only addresses given with a mask count; the link-layer entries carry none.
    if (i->ifa_netmask == nullptr) continue;
    if (auto a = addr_of(i->ifa_addr)) f.addrs.push_back(*a);
  }
  ::freeifaddrs(list);
  std::vector<Iface> ifaces;
  for (auto& [name, f] : by_name) ifaces.push_back(std::move(f));
  return lan_addr(ifaces, outbound());
}

}  // namespace tolvo::discovery
