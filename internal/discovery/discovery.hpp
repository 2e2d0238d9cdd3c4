#pragma once
// LAN discovery: the Mac's private LAN address, and the plan of its DNS-SD record. The record
// names neither the Mac nor its phones: random neutral names, and one short tag per phone that
// only that phone can compute, padded with random tags to a multiple of 8 and shuffled. The
// tags change every 15 minutes. The record's layout is told in docs/wire-protocol.md.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "internal/e2e/e2e.hpp"
#include "lib/base/error.hpp"
#include "lib/base/time.hpp"

namespace tolvo::discovery {

using Addr = boost::asio::ip::address;
using Time = timefmt::Time;

inline constexpr int64_t kEpochSeconds = 900;
inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kTagBytes = 6;
inline constexpr size_t kTagLen = 8;
inline constexpr size_t kMaxTags = 64;
inline constexpr std::string_view kService = "_tolvoprv._tcp";

inline const Error ErrComputerID = Error::sentinel("discovery: the computer id is not 64 lower-case hex digits");
inline const Error ErrLowOrder = Error::sentinel("discovery: the device key is a low-order point");
inline const Error ErrEpoch = Error::sentinel("discovery: the epoch is negative");
inline const Error ErrNothing = Error::sentinel("discovery: nothing to announce");

// One network interface as the address choice sees it. flags are the system's IFF_* bits.
struct Iface {
  int index = 0;
  unsigned flags = 0;
  std::vector<Addr> addrs;
  bool eligible() const;  // up, not loopback, not point-to-point
};

// One phone allowed to find the Mac on the LAN.
struct Grant {
  std::string e2e;  // the phone's X25519 public key, standard base64
  std::string role;
  timefmt::WideTime ends{};  // a guest's end; unset for every other phone
  bool trusted = false;      // inherited from the Mac that added this host
  bool live(Time now) const;  // whether the record announces it
};

// One planned record.
struct Announcement {
  std::string service;
  std::string instance;  // "Tolvo " + label
  std::string host;      // "tolvo-" + label + ".local"
  int port = 0;
  Addr addr;
  std::vector<std::string> txt;
  int64_t epoch = 0;
  Time until{};     // re-plan by then at the latest
  std::string key;  // changes with the real tags, the epoch, the port or the address only

  // The first rule the record breaks, if any.
  Status check() const;
};

// An address in 10/8, 172.16/12 or 192.168/16 (IPv4-mapped IPv6 counts as its IPv4 form).
bool lan_v4(const Addr& a);
// The Mac's LAN address: the outbound one when an eligible interface carries it, else the first
// private address of the lowest-index eligible interface.
std::optional<Addr> lan_addr(const std::vector<Iface>& ifaces, const std::optional<Addr>& outbound);
// lan_addr over the system's interfaces and the address it would send from.
std::optional<Addr> system_lan_addr();

bool valid_computer_id(std::string_view id);
Result<e2e::Bytes32> derive_key(const std::optional<e2e::PrivateKey>& mac, const std::optional<e2e::PublicKey>& phone,
                                std::string_view computer_id);
Result<std::string> tag(std::string_view key, int64_t epoch);

int64_t epoch(Time t);
Time epoch_start(int64_t epoch);

Result<Announcement> plan(const std::optional<e2e::PrivateKey>& mac, std::string_view computer_id,
                          const std::vector<Grant>& grants, int port, const Addr& addr, Time now,
                          const e2e::Random& random);

}  // namespace tolvo::discovery
