#pragma once
// The strict reader of the direct-thread routes' small JSON bodies.
#include <initializer_list>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/net/http.hpp"

namespace tolvo::httpapi {

// One JSON object from at most 8192 bytes whose keys are all among keys and whose values are
// texts or null; nullopt for an empty, cut or undecodable body or any other key.
std::optional<nlohmann::json> read_acp_body(net::Request& r, std::initializer_list<const char*> keys);

}  // namespace tolvo::httpapi
