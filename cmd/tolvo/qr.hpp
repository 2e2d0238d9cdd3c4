#pragma once
// The LAN QR block of `tolvo qr` and serve: this bridge's page address for the iPhone's camera;
// and the tunnel block of `tolvo tunnel`.
#include <ostream>
#include <string_view>

#include "cmd/tolvo/helpers.hpp"
#include "lib/base/error.hpp"

namespace tolvo::cli {

// The label, the QR code of origin + "/", that address, and the hint line; nothing is
// printed when the code cannot be drawn.
Status print_open_qr(std::string_view origin, std::string_view label, std::ostream& out);
// `tolvo qr`: print_open_qr of lan_origin(addr, lan_ip) with the label "LAN".
Status print_qr(std::string_view addr, std::string_view lan_ip, std::ostream& out, const FindIp& find = lan::ipv4);

// The three lines of the tunnel block: "Tunnel", the quick tunnel's address, and what it carries.
void print_tunnel(std::string_view url, std::ostream& out);

}  // namespace tolvo::cli
