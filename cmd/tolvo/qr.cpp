#include "cmd/tolvo/qr.hpp"

#include <string>

#include "internal/qr/qr.hpp"

namespace tolvo::cli {

Status print_open_qr(std::string_view origin, std::string_view label, std::ostream& out) {
  std::string page = std::string(origin) + "/";
  qr::Code code = TRY(qr::Code::encode(page));
  out << label << "\n"
      << code.terminal() << page << "\n"
      << "Open this on the iPhone and tap Ask this Mac to approve. This QR has no pairing key.\n"
      << std::flush;
  return {};
}

Status print_qr(std::string_view addr, std::string_view lan_ip, std::ostream& out, const FindIp& find) {
  std::string origin = TRY(lan_origin(addr, lan_ip, find));
  return print_open_qr(origin, "LAN", out);
}

void print_tunnel(std::string_view url, std::ostream& out) {
  out << "Tunnel\n"
      << url << "\n"
      << "It carries only the end-to-end channel. Paired phones find it on their own. The hostname changes every "
         "start.\n"
      << std::flush;
}

}  // namespace tolvo::cli
