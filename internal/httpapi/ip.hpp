#pragma once
// Addresses as the doors and guards read them.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::httpapi {

struct Ip {
  bool v4 = false;               // bytes[12..15] hold the address when v4
  std::array<uint8_t, 16> bytes{};
  std::string zone;

  bool operator==(const Ip&) const = default;
  bool loopback() const;
  bool unspecified() const;
  bool multicast() const;
  bool link_local_v6() const;
  // An IPv4-mapped IPv6 address as IPv4; other addresses unchanged.
  Ip unmap() const;
  const uint8_t* data() const { return v4 ? bytes.data() + 12 : bytes.data(); }
  int bits() const { return v4 ? 32 : 128; }
};

// Dotted IPv4 or IPv6 text; a zone ("%en0") only when allow_zone.
std::optional<Ip> parse_ip(std::string_view text, bool allow_zone);
// "host:port" or "[v6]:port" split as the standard library does.
bool split_host_port(std::string_view addr, std::string& host, std::string& port);

}  // namespace tolvo::httpapi
