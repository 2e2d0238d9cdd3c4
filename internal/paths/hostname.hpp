#pragma once
// Hostnames and tunnel tokens as the owner pastes them: a library of its own, so that the
// companion's form judges a name exactly as the bridge does without linking the reach paths.
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::paths {

// The clean hostname (lower case, no "https://", no trailing "/" or "."), or nothing when it
// is not a usable DNS name of two labels or more.
std::optional<std::string> clean_hostname(std::string_view text);
// The token in pasted text: the last word of 32 to 4096 base64-like characters.
std::optional<std::string> find_token(std::string_view text);

}  // namespace tolvo::paths
