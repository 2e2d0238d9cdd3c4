// The two doors: insiders get the route table, outsiders the small outside handler.
#include <arpa/inet.h>
#include <net/if.h>

#include <cstring>

#include "internal/httpapi/ip.hpp"
#include "internal/httpapi/public.hpp"
#include "internal/httpapi/server.hpp"
#include "internal/lan/lan.hpp"

namespace tolvo::httpapi {

namespace {

struct OutsideMark {};
struct TunnelMark {};

// One address of one interface.
struct IfAddr {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;
  std::optional<Ip> ip;
  int prefix = -1;  // -1: no usable mask
};

Ip ip_of(const boost::asio::ip::address& a) {
  Ip ip;
  if (a.is_v4()) {
    ip.v4 = true;
    ip.bytes[10] = ip.bytes[11] = 0xFF;
    auto b = a.to_v4().to_bytes();
    std::memcpy(ip.bytes.data() + 12, b.data(), 4);
    return ip;
  }
  auto b = a.to_v6().to_bytes();
  std::memcpy(ip.bytes.data(), b.data(), 16);
  return ip.unmap();
}

// The interfaces' addresses in the system's order; nullopt when the list cannot be read.
using IfList = std::optional<std::vector<IfAddr>>;
IfList interfaces() {
  auto listed = lan::addresses();
  if (!listed) return std::nullopt;
  std::vector<IfAddr> out;
  for (const lan::Address& a : *listed) {
    IfAddr e{a.name, a.index, a.flags, std::nullopt, a.prefix};
    if (a.ip) e.ip = ip_of(*a.ip);
    out.push_back(std::move(e));
  }
  return out;
}

bool lan_link(std::string_view name) {
  return name.rfind("eth", 0) == 0 || name.rfind("en", 0) == 0 || name.rfind("wl", 0) == 0;
}

bool lan_interface(const std::string& name, unsigned flags) {
  return (flags & IFF_UP) && !(flags & IFF_LOOPBACK) && !(flags & IFF_POINTOPOINT) && lan_link(name);
}

bool lan_interface(const IfAddr& a) { return lan_interface(a.name, a.flags); }

bool in_prefix(const Ip& net, int prefix, const Ip& ip) {
  if (net.v4 != ip.v4) return false;
  if (net.v4 && prefix > 32) prefix -= 96;
  if (prefix <= 0 || prefix > ip.bits()) return false;
  const uint8_t* a = net.data();
  const uint8_t* b = ip.data();
  for (int bit = 0; bit < prefix; ++bit) {
    uint8_t m = static_cast<uint8_t>(0x80 >> (bit % 8));
    if ((a[bit / 8] & m) != (b[bit / 8] & m)) return false;
  }
  return true;
}

bool interface_on_link(const IfList& list, const Ip& ip) {
  if (!list) return false;
  for (const IfAddr& a : *list) {
    if (!lan_interface(a) || !a.ip || a.prefix < 0) continue;
    if (in_prefix(*a.ip, a.prefix, ip)) return true;
  }
  return false;
}

bool interface_address(const IfList& list, const Ip& ip) {
  if (!list) return true;
  Ip plain = ip.unmap();
  plain.zone.clear();
  for (const IfAddr& a : *list) {
    if (!a.ip) continue;
    Ip own = *a.ip;
    own.zone.clear();
    if (!(own == plain)) continue;
    if (plain.link_local_v6()) {
      if (ip.zone == a.name || ip.zone == std::to_string(a.index)) return true;
      continue;
    }
    return true;
  }
  return false;
}

std::optional<IfAddr> interface_for_zone(const IfList& list, const std::string& zone) {
  if (!list) return std::nullopt;
  bool number = !zone.empty() && zone.find_first_not_of("0123456789") == std::string::npos;
  for (const IfAddr& a : *list) {
    if (number ? std::to_string(a.index) == zone : a.name == zone) return a;
  }
  return std::nullopt;
}

}  // namespace

bool lan_address(const std::string& address) {
  auto ip = parse_ip(address, true);
  if (!ip) return false;
  Ip plain = ip->unmap();
  plain.zone.clear();
  auto list = interfaces();
  if (!list) return false;
  for (const IfAddr& a : *list) {
    if (!lan_interface(a) || !a.ip) continue;
    Ip own = *a.ip;
    if (own == plain) return true;
  }
  return false;
}

bool tunnel_mark(const net::Request& r) { return r.get_value<TunnelMark>() != nullptr; }

void mark_tunnel(net::Request& r) { r.set_value<TunnelMark>(std::make_shared<const TunnelMark>()); }

void mark_outside(net::Request& r) { r.set_value<OutsideMark>(std::make_shared<const OutsideMark>()); }

bool Guards::lan_peer(const net::Request& r) const {
  auto ip = parse_ip(client_ip(r), true);
  if (!ip) return false;
  Ip kept = ip->unmap();
  Ip plain = kept;
  plain.zone.clear();
  if (plain.loopback() || plain.unspecified() || plain.multicast()) return false;
  // From the Mac itself: the connection's own local address, or one of its addresses.
  std::string host, port;
  if (split_host_port(r.local_addr, host, port)) {
    if (auto local = parse_ip(host, true); local && local->unmap() == kept) return false;
  }
  // The interface list is read at most once per request, and only where no hook stands in.
  std::optional<IfList> listed;
  auto nics = [&]() -> const IfList& {
    if (!listed) listed = interfaces();
    return *listed;
  };
  std::string text = client_ip(r);
  if (self_address ? self_address(text) : interface_address(nics(), kept)) return false;
  if (plain.link_local_v6()) {
    if (kept.zone.empty()) return false;
    if (zone_interface) {
      auto a = zone_interface(kept.zone);
      return a && lan_interface(a->name, a->flags);
    }
    auto a = interface_for_zone(nics(), kept.zone);
    return a && lan_interface(*a);
  }
  if (peer_on_link) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(plain.v4 ? AF_INET : AF_INET6, plain.data(), buf, sizeof buf);
    return peer_on_link(buf);
  }
  return interface_on_link(nics(), plain);
}

bool Guards::landed_on_lan(const net::Request& r) const {
  std::string host, port;
  if (r.local_addr.empty() || !split_host_port(r.local_addr, host, port)) return false;
  auto ip = parse_ip(host, true);
  if (!ip) return false;
  Ip plain = ip->unmap();
  plain.zone.clear();
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(plain.v4 ? AF_INET : AF_INET6, plain.data(), buf, sizeof buf);
  return own_lan ? own_lan(buf) : lan_address(buf);
}

bool Guards::insider(const net::Request& r) const {
  if (forwarded(r)) return false;
  if (loopback_peer(r)) return true;
  return lan_peer(r) && landed_on_lan(r);
}

bool Guards::outsider(const net::Request& r) const {
  if (r.get_value<OutsideMark>() != nullptr) return true;
  return !insider(r);
}

void Server::wifi_only(net::ResponseWriter& w, const net::Request& r) const {
  nlohmann::ordered_json body;
  body["error"] = "wifi_only";
  body["message"] = "This Mac's own page works only on its Wi-Fi. Away from it, use Tolvo Mobile or the Tolvo browser client.";
  if (std::string app = browser_client_url(app_origin); !app.empty()) body["app"] = app;
  std::string text = json_text(body, Escape::Html) + "\n";
  if (CallNote* n = call_note(r)) n->code = "wifi_only";
  w.header().set("Content-Type", "application/json");
  w.header().set("X-Pelk-Error", "wifi_only");
  w.header().set("Cache-Control", "no-store");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.header().set("Content-Length", std::to_string(text.size()));
  w.write_header(403);
  w.write(text);
}

}  // namespace tolvo::httpapi
