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

}  // namespace tolvo::paths
