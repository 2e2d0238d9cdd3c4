#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#if defined(__linux__)
#include <linux/if_packet.h>
#endif

#include <cerrno>
#include <cstring>
#include <map>

#include "internal/lan/lan.hpp"
#include "lib/base/errno.hpp"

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

namespace {

std::optional<ip::address> address_of(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    return ip::address(ip::address_v4(ntohl(sin->sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), sin6->sin6_addr.s6_addr, 16);
    return ip::address(ip::address_v6(b));
  }
  return std::nullopt;
}

// Leading one bits of a mask, or -1 when it is not a run of leading ones or has none.
int prefix_of(const sockaddr* sa) {
  auto mask = address_of(sa);
  if (!mask) return -1;
  std::vector<unsigned char> bytes;
  if (mask->is_v4()) {
    auto b = mask->to_v4().to_bytes();
    bytes.assign(b.begin(), b.end());
  } else {
    auto b = mask->to_v6().to_bytes();
    bytes.assign(b.begin(), b.end());
  }
  int ones = 0;
  bool zero = false;
  for (unsigned char byte : bytes) {
    for (int bit = 7; bit >= 0; --bit) {
      bool one = (byte >> bit) & 1;
      if (one && zero) return -1;
      if (one) {
        ++ones;
      } else {
        zero = true;
      }
    }
  }
  return ones == 0 ? -1 : ones;
}

}  // namespace

Result<std::vector<Address>> addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(errno_error("lan: list interfaces", "", errno));
  // Each name is asked for its index once: the question opens a socket, and the list is read
  // every few seconds with several entries per interface.
  std::map<std::string, unsigned> index;
#if defined(__linux__)
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (i->ifa_name && i->ifa_addr && i->ifa_addr->sa_family == AF_PACKET) {
      index.emplace(i->ifa_name, unsigned(reinterpret_cast<const sockaddr_ll*>(i->ifa_addr)->sll_ifindex));
    }
  }
#endif
  std::vector<Address> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    Address a;
    a.name = i->ifa_name ? i->ifa_name : "";
    auto [it, fresh] = index.try_emplace(a.name, 0);
    if (fresh) it->second = ::if_nametoindex(a.name.c_str());
    a.index = it->second;
    a.flags = i->ifa_flags;
    a.ip = address_of(i->ifa_addr);
    a.has_mask = i->ifa_netmask != nullptr;
    if (a.ip) a.prefix = prefix_of(i->ifa_netmask);
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::vector<Nic>> interfaces() {
  std::vector<Nic> nics;
  for (const Address& a : TRY(addresses())) {
    if (a.name.empty()) continue;
    Nic* nic = nullptr;
    for (auto& n : nics)
      if (n.name == a.name) nic = &n;
    if (!nic) {
      nics.push_back(Nic{a.name, (a.flags & IFF_UP) != 0, {}});
      nic = &nics.back();
    }
    if (a.ip && a.has_mask) nic->ips.push_back(*a.ip);  // only interface addresses, with a prefix
  }
  return nics;
}

Result<std::string> ipv4() { return pick(TRY(interfaces())); }

}  // namespace tolvo::lan
