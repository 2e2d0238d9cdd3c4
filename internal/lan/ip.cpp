#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "internal/lan/lan.hpp"

namespace tolvo::lan {

namespace ip = boost::asio::ip;

Result<std::string> pick(const std::vector<Nic>& nics) {
  std::string first;
  for (const auto& nic : nics) {
    if (!nic.up) continue;
    for (const auto& a : nic.ips) {
      ip::address_v4 v4;
      if (a.is_v4()) {
        v4 = a.to_v4();
      } else if (a.to_v6().is_v4_mapped()) {
        v4 = ip::make_address_v4(ip::v4_mapped, a.to_v6());
      } else {
        continue;
      }
      if ((v4.to_uint() >> 24) == 127) continue;
      if (nic.name == "en0") return v4.to_string();
      if (first.empty()) first = v4.to_string();
    }
  }
  if (first.empty()) return fail(ErrNoAddress);
  return first;
}

Result<std::vector<Nic>> interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return failf("lan: list interfaces: {}", std::strerror(errno));
  std::vector<Nic> nics;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    std::string_view name = i->ifa_name;
    Nic* nic = nullptr;
    for (auto& n : nics)
      if (n.name == name) nic = &n;
    if (!nic) {
      nics.push_back(Nic{std::string(name), (i->ifa_flags & IFF_UP) != 0, {}});
      nic = &nics.back();
    }
    if (!i->ifa_addr || !i->ifa_netmask) continue;  // only interface addresses, with a prefix
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      nic->ips.emplace_back(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
      nic->ips.emplace_back(ip::address_v6(b, sin6->sin6_scope_id));
    }
  }
  ::freeifaddrs(list);
  return nics;
}

Result<std::string> ipv4() {
  auto nics = interfaces();
  if (!nics) return fail(nics.error());
  return pick(*nics);
}

}  // namespace tolvo::lan
