#pragma once
// The computer's name as phones see it: the one cleaning rule, and the name the owner saved
// in "name.json" of the data folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tolvo::relay {

// Line feeds become spaces; characters below U+0020, double quotes and backslashes go; at
// most 40 bytes are kept (a last character may run past them, so up to 43); "Mac" when
// nothing is left. Bytes that are not UTF-8 count as U+FFFD.
std::string safe_name(std::string_view name);

// The saved name, cleaned; nullopt when there is none or the file cannot be used.
std::optional<std::string> saved_name(const std::filesystem::path& dir);
// Saves safe_name(name); "name is required" for a blank one.
Status save_name(const std::filesystem::path& dir, std::string_view name);

}  // namespace tolvo::relay
