#pragma once
// This computer's network interfaces, read once per question, and its IPv4 address on its
// local network.
#include <optional>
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

// One entry of the system's interface list: an interface with one of its addresses, or with
// none (an entry of another family, such as the link itself).
struct Address {
  std::string name;
  unsigned index = 0;  // the interface's index, which IPv6 zones may name
  unsigned flags = 0;  // IFF_* flags
  std::optional<boost::asio::ip::address> ip;  // IPv4 or IPv6 (no zone); empty for other families
  bool has_mask = false;
  int prefix = -1;  // leading one bits of the mask; -1 when there is none or it is not contiguous
};

// Every entry of the system's interface list, in its order.
Result<std::vector<Address>> addresses();

// The system's interfaces in its own order, each with its interface addresses.
Result<std::vector<Nic>> interfaces();

// The LAN address in dotted decimal: pick() over every interface of the system.
Result<std::string> ipv4();

// The choice rule: the first usable IPv4 address of "en0", else the first usable one of any
// up interface; loopback and IPv6 (but not IPv4-mapped IPv6) addresses are not usable.
Result<std::string> pick(const std::vector<Nic>& nics);

}  // namespace tolvo::lan
