#pragma once
// Small texts the start code shares: code points, titles, the fixed refusals.
#include <string>
#include <string_view>

#include "internal/httpapi/starts/starts.hpp"

namespace tolvo::httpapi::starts_text {

// Unicode code points of s (a byte that is not UTF-8 counts as one).
size_t chars(std::string_view s);
// The display name of an agent: a provider's title, any other name unchanged.
std::string title(std::string_view agent);
Refusal no_acp();

}  // namespace tolvo::httpapi::starts_text
