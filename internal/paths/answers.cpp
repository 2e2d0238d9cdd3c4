// The JSON of the two answers.
#include "internal/paths/paths.hpp"

namespace tolvo::paths {

nlohmann::ordered_json Answer::json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!tailscale.empty()) j["tailscale"] = tailscale;
  if (!domain.empty()) j["domain"] = domain;
  if (!quick.empty()) j["quick"] = quick;
  return j;
}

nlohmann::ordered_json TunnelStatus::json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hostname"] = hostname;
  j["token"] = token;
  j["status"] = status;
  j["reason"] = reason;
  j["quick"] = quick;
  j["quickStatus"] = quick_status;
  j["quickURL"] = quick_url;
  j["quickReason"] = quick_reason;
  j["tailscale"] = nlohmann::ordered_json::array();
  for (const auto& t : tailscale) j["tailscale"].push_back(t);
  j["origin"] = origin;
  j["cloudflared"] = cloudflared;
  return j;
}

}  // namespace tolvo::paths
