#pragma once
// Reading a call's JSON body.
#include <cstddef>
#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "lib/net/http.hpp"

namespace tolvo::httpapi {

// The body limit of the phone, pairing and setup routes' small JSON bodies.
inline constexpr size_t kSmallBody = 1024;

// The first JSON value of at most limit bytes of the body; nullopt when it is not an object
// (null counts as an empty one) or does not end within the limit.
std::optional<nlohmann::json> first_object(net::Request& r, size_t limit);

// One JSON object from at most 8192 bytes whose keys are all among keys and whose values are
// texts or null; nullopt for an empty, cut or undecodable body or any other key.
std::optional<nlohmann::json> read_acp_body(net::Request& r, std::initializer_list<const char*> keys);

}  // namespace tolvo::httpapi
