#pragma once
// The public origin given with --public-url or TOLVO_PUBLIC_URL.
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tolvo::httpapi {

// "https://" and the host (with its port) of text, "" for a blank text; refuses anything
// but a bare https origin.
Result<std::string> parse_public(std::string_view text);

// The relay's browser client for an origin: "https://" host "/app/" for a bare https origin
// (no user, query, fragment or path), else "".
std::string browser_client_url(std::string_view origin);

}  // namespace tolvo::httpapi
