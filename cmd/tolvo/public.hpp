#pragma once
// The public origin given with --public-url or TOLVO_PUBLIC_URL.
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tolvo::cli {

// "https://" and the host (with its port) of text, "" for a blank text; refuses anything
// but a bare https origin.
Result<std::string> parse_public(std::string_view text);

}  // namespace tolvo::cli
