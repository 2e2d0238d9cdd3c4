#pragma once
// The ways besides the relay by which devices reach this Mac: the bridge's tunnel state as read
// from it, the form's checks and bodies, the card's wording, and the model that reads and
// changes the state.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "internal/paths/hostname.hpp"

namespace tolvo::companion {

// The bridge's own record of its tunnels.
using TunnelState = paths::TunnelStatus;

namespace Connections {
inline constexpr std::string_view path = "/local/tunnel";
// The state in an answer, each key read leniently (missing or of another type gives the
// default); absent when the body is not a JSON object.
std::optional<TunnelState> read_state(std::string_view body);
inline constexpr std::string_view about =
    "The relay always works. These are faster paths, or ones that do not depend on it. Every one carries the same "
    "end-to-end encryption.";
inline constexpr std::string_view domain_about =
    "A Cloudflare tunnel on a domain you own, so your devices reach this Mac without the relay.";
inline constexpr std::string_view quick_about =
    "A temporary tunnel address, new each time it starts. Off unless you turn it on.";
inline constexpr std::string_view tailscale_about =
    "Found on its own when this Mac is on a tailnet. Devices on the same tailnet go straight to it.";
inline constexpr std::string_view quick_note_port =
    "The tunnel has an address. Tolvo has not checked that a phone can connect, and cannot tell its callers apart.";
inline constexpr std::string_view unavailable = "This Mac's bridge does not offer these yet. Update Tolvo Companion.";
inline constexpr std::string_view example_host = "mac.example.org";
// The form's own checks, looser in places than the bridge's: what the bridge still refuses comes
// back as its message. A hostname is two or more DNS labels, lower-cased, without one leading
// "https://" and "http://" or one trailing "/"; a token is 1 to 4096 base64-like characters.
std::optional<std::string> hostname(std::string_view text);
std::optional<std::string> token(std::string_view text);
std::optional<std::string> problem(std::string_view hostname, std::string_view token, bool kept);
nlohmann::json save(std::string_view hostname, std::string_view token);
const nlohmann::json& remove();
nlohmann::json quick(bool on);
std::string target_line(const TunnelState& s);
std::string domain_line(const TunnelState& s);
std::string reason(const TunnelState& s);
std::string quick_line(const TunnelState& s);
std::string quick_note(const TunnelState& s);
std::string tailscale_line(const TunnelState& s);
}  // namespace Connections

// The card's model: the last state read, whether the bridge offers these at all, and a change
// with its note. Lives on the executor's thread.
class Tunnel {
 public:
  explicit Tunnel(Requests& requests) : requests_(requests) {}
  const std::optional<TunnelState>& state() const { return state_; }
  bool unavailable() const { return unavailable_; }
  bool busy() const { return busy_; }
  const std::string& note() const { return note_; }
  void on_change(std::function<void()> fn) { changed_ = std::move(fn); }

  Task<void> refresh();
  // True when the bridge took the change; the state is read again either way.
  Task<bool> send(nlohmann::json body, std::string failed);

 private:
  void changed() {
    if (changed_) changed_();
  }
  Requests& requests_;
  std::optional<TunnelState> state_;
  bool unavailable_ = false;
  bool busy_ = false;
  std::string note_;
  std::function<void()> changed_;
};

}  // namespace tolvo::companion
