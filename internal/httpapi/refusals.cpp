// Bearer tokens, the two refusals of unknown callers, and the binding of relay channels.
#include "internal/httpapi/server.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::httpapi {

std::string bearer(const net::Request& r) {
  const std::string* v = r.headers.find("Authorization");
  if (!v || v->size() < 7 || v->compare(0, 7, "Bearer ") != 0) return "";
  return std::string(str::trim(std::string_view(*v).substr(7)));
}

std::string relay_hash(std::string_view token) { return crypto::sha256_hex(token); }

Refusal unknown_caller(const net::Request& r) {
  if (!bearer(r).empty()) {
    return {401, "phone_removed",
            "This Mac does not know this phone: it was removed here, or never approved. Ask this Mac to "
            "approve this phone."};
  }
  return {401, "signed_out", "ask this Mac to approve this phone"};
}

void refuse(net::ResponseWriter& w, const net::Request& r) { write_refusal(w, r, unknown_caller(r)); }

bool Guards::channel_key_ok(const net::Request& r) const {
  if (r.headers.has("X-Pelk-Join")) return false;
  // A call carries one channel and one key; a second value would let the first one, which
  // the caller chose, decide whether the call is a channel call at all.
  if (r.headers.values("X-Pelk-Channel").size() > 1 || r.headers.values("X-Pelk-Channel-Key").size() > 1) {
    return false;
  }
  if (channel_secret.empty()) return true;
  if (!loopback_peer(r)) return true;
  if (!crypto::constant_time_equal(r.headers.value("X-Pelk-Channel"), channel_secret)) return true;
  return via_channel(r);
}

// Whether the call came through a relay channel and carries the token of the device that
// owns it. It makes every check itself: handlers ask it directly, not only channel_key_ok.
bool Guards::private_link(const net::Request& r) const {
  return via_channel(r) || (!forwarded(r) && !from_browser(r) && lan_peer(r));
}

std::string Guards::attempt_key(const net::Request& r) const {
  if (channel_secret.empty() || !loopback_peer(r)) return client_ip(r);
  auto marked = [&](const char* name) {
    auto v = r.headers.values(name);
    return v.size() == 1 && crypto::constant_time_equal(v.front(), channel_secret);
  };
  if (marked("X-Pelk-Channel")) {
    auto keys = r.headers.values("X-Pelk-Channel-Key");
    if (keys.size() == 1 && keys.front().size() == 64 && str::is_lower_hex(keys.front())) {
      return "channel:" + keys.front();
    }
  }
  if (marked("X-Pelk-Relayed")) return "relayed";
  return client_ip(r);
}

bool Guards::via_channel(const net::Request& r) const {
  if (channel_secret.empty() || !loopback_peer(r)) return false;
  if (!crypto::constant_time_equal(r.headers.value("X-Pelk-Channel"), channel_secret)) return false;
  std::string token = bearer(r);
  if (token.empty()) return false;
  return crypto::constant_time_equal(relay_hash(token), r.headers.value("X-Pelk-Channel-Key"));
}

}  // namespace tolvo::httpapi
