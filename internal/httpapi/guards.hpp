#pragma once
// Who a call comes from and the local guards: the checks the API object and every route
// group share. The serve wiring fills the fields before either door serves and changes none
// afterwards; the groups hold a const pointer to it.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/pair/pair.hpp"
#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;
using Duration = std::chrono::nanoseconds;

// A network interface as the LAN checks read it: its name and its IFF_* flags.
struct NetInterface {
  std::string name;
  unsigned flags = 0;
};

class Guards {
 public:
  std::shared_ptr<::tolvo::pair::Keeper> keeper;
  std::string local_key;
  std::string channel_secret;  // the relay channels' loopback secret
  std::function<Time()> clock;  // unset: the system clock (tests set it)
  // Stand-ins for the interface list in the LAN checks (tests).
  std::function<bool(const std::string&)> peer_on_link;
  std::function<Result<NetInterface>(const std::string&)> zone_interface;
  std::function<bool(const std::string&)> own_lan;
  std::function<bool(const std::string&)> self_address;

  // ---- where a call comes from ----
  bool insider(const net::Request& r) const;
  bool outsider(const net::Request& r) const;
  bool landed_on_lan(const net::Request& r) const;
  // Another machine on this computer's wired or Wi-Fi network.
  bool lan_peer(const net::Request& r) const;
  std::optional<::tolvo::pair::Identity> who(const net::Request& r) const;
  bool channel_key_ok(const net::Request& r) const;
  bool via_channel(const net::Request& r) const;
  // A relay channel's call, or one straight from a LAN peer: no proxy, no browser.
  bool private_link(const net::Request& r) const;
  // The key failed pairing attempts count under: a relay channel's device, or every plain
  // relayed call together, as the relay agent marks them with the loopback secret; else the
  // caller's address. Replays share the loopback address, so one sender's guesses would
  // otherwise ban every relay caller and this Mac's own browser.
  std::string attempt_key(const net::Request& r) const;

  // ---- local guards ----
  // Each passes or writes the plain 404 of an unknown path, so a refused caller learns
  // nothing about the route.
  bool local_only(net::ResponseWriter& w, const net::Request& r) const;
  // The local key in the X-Pelk-Local header. Every local door takes it there only: a key in
  // an address ends up in histories, logs and Referer headers.
  bool local_header(const net::Request& r) const;
  bool local_guard(net::ResponseWriter& w, const net::Request& r) const;
  // The guard of the two pages a browser opens from an address (the companion's page and the
  // setup page's door), whose navigation cannot carry a header: the key in the header, else
  // in the query value "k". What those pages then call sends the header.
  bool page_guard(net::ResponseWriter& w, const net::Request& r) const;
  // The guard of the setup page's and the companion's pairing routes: a call from this Mac
  // (from_this_mac), an Origin of its own Host when it sends one, and the local key in the
  // X-Pelk-Local header only.
  bool setup_guard(net::ResponseWriter& w, const net::Request& r) const;
  // setup_guard, on a bridge whose local key is 64 hexadecimal digits.
  bool owner_setup_guard(net::ResponseWriter& w, const net::Request& r) const;
  // The checks of the three guards above alone, for a handler that returns its answer.
  bool page_passes(const net::Request& r) const;
  bool setup_passes(const net::Request& r) const;
  bool owner_setup_passes(const net::Request& r) const;

  Time now() const { return clock ? clock() : Clock::now(); }
};

// ---- request helpers ----
// Whether the request went through a proxy or tunnel (any non-blank proxy header).
bool forwarded(const net::Request& r);
// An IP literal or a multicast-DNS name, with or without a port.
bool address_host(std::string_view host);
// Any browser header, or a Host that is no IP literal or .local name.
bool from_browser(const net::Request& r);
// A loopback peer that did not come through a proxy.
bool loopback_peer(const net::Request& r);
// A call made by a browser or program on this Mac, not relayed from elsewhere: a loopback
// peer, no channel or join header (not even empty), and a Host of localhost or a loopback
// address literal, so that a page on another site cannot reach the bridge through a name
// that resolves to the loopback address.
bool from_this_mac(const net::Request& r);
// The Origin rule of the Mac's own pages: no Origin (or an empty one), or exactly "http://"
// and the Host header as sent, port included.
bool own_origin(const net::Request& r);
// A local door for a group that holds the key itself (Guards::local_guard with that key): a
// loopback peer presenting key in the X-Pelk-Local header; else the plain 404. An empty key
// refuses every caller.
bool local_door(net::ResponseWriter& w, const net::Request& r, std::string_view key);
// The check of local_door alone, for a handler that returns its answer.
bool local_door_passes(const net::Request& r, std::string_view key);
// The host part of the remote address, or the whole address.
std::string client_ip(const net::Request& r);
// The token after "Bearer ", trimmed; empty when none.
std::string bearer(const net::Request& r);
// Lower-case hexadecimal SHA-256 of a device token.
std::string relay_hash(std::string_view token);
// Whether the request came through the tunnel door.
bool tunnel_mark(const net::Request& r);
// Marks a request as come through the tunnel door, or through any outside door (which makes
// outsider() true).
void mark_tunnel(net::Request& r);
void mark_outside(net::Request& r);
// Whether an address is on one of this computer's wired or Wi-Fi interfaces.
bool lan_address(const std::string& address);

}  // namespace tolvo::httpapi
