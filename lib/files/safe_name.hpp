#pragma once
// The one cleaner of file names that come from elsewhere (a phone's upload, a path in a box).
#include <string>
#include <string_view>

namespace tolvo::files {

// A file name safe to create anywhere: the last element of the path ("\" counting as "/"),
// without control or format characters, surrounding white space or leading dots, at most the
// last 120 bytes (never half a character), "file" when nothing is left.
std::string safe_name(std::string_view name);

}  // namespace tolvo::files
