#pragma once
// Sandbox boxes for sessions. For now only the file-name cleaner that uploads and downloads
// share with the Mac's own file transfer.
#include <string>
#include <string_view>

namespace tolvo::sandbox {

// A file name safe to create anywhere: the last element of the path ("\" counting as "/"),
// without control or format characters, surrounding white space or leading dots, at most the
// last 120 bytes (never half a character), "file" when nothing is left.
std::string safe_name(std::string_view name);

}  // namespace tolvo::sandbox
