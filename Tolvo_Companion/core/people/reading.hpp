#pragma once
// The lenient key reads the people records share, on the companion's one lenient reader and
// its one date-time parser.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion::people {

// A text key; absent, null or of another type gives "".
std::string text(const nlohmann::json& j, const char* key);
// An array of texts; absent, or one element that is no text, gives the empty list.
std::vector<std::string> texts(const nlohmann::json& j, const char* key);
// A date-time text; absent or unreadable gives nothing.
std::optional<Time> date(const nlohmann::json& j, const char* key);

}  // namespace tolvo::companion::people
