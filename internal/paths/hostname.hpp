#pragma once
// Hostnames and tunnel tokens as the owner pastes them, and the tunnel state the bridge answers:
// a library of its own, so that the companion reads the same record without linking the reach
// paths. The companion's form checks by its own, looser rules; these are the bridge's.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::paths {

// The clean hostname (lower case, no "https://", no trailing "/" or "."), or nothing when it
// is not a usable DNS name of two labels or more.
std::optional<std::string> clean_hostname(std::string_view text);
// The token in pasted text: the last word of 32 to 4096 base64-like characters.
std::optional<std::string> find_token(std::string_view text);

// GET /local/tunnel: every key present.
struct TunnelStatus {
  std::string hostname;
  bool token = false;
  std::string status = "off";
  std::string reason;
  bool quick = false;
  std::string quick_status = "off";
  std::string quick_url;
  std::string quick_reason;
  std::vector<std::string> tailscale;
  std::string origin;
  bool cloudflared = false;
  bool operator==(const TunnelStatus&) const = default;
  nlohmann::ordered_json json() const;
};

}  // namespace tolvo::paths
