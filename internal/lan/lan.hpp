#pragma once
// This computer's IPv4 address on its local network.
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "lib/base/error.hpp"

namespace tolvo::lan {

inline const Error ErrNoAddress = Error::sentinel("no LAN address; pass --lan-ip");

// One network interface as pick() sees it.
struct Nic {
  std::string name;
  bool up = false;
  std::vector<boost::asio::ip::address> ips;  // in the order the system gives them
};

// The system's interfaces in its own order, each with its interface addresses.
Result<std::vector<Nic>> interfaces();

// The LAN address in dotted decimal: pick() over every interface of the system.
Result<std::string> ipv4();

// The choice rule: the first usable IPv4 address of "en0", else the first usable one of any
// up interface; loopback and IPv6 (but not IPv4-mapped IPv6) addresses are not usable.
Result<std::string> pick(const std::vector<Nic>& nics);

}  // namespace tolvo::lan
