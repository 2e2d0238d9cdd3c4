#pragma once
// Character classes the account rules are written in (internal to the package).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::accounts::text {

// Without Unicode white space at both ends (invalid UTF-8 counts as no space).
std::string_view trim_space(std::string_view s);
// The code points, or nullopt for invalid UTF-8.
std::optional<std::vector<char32_t>> code_points(std::string_view s);
// No white space and no control character of the Latin-1 range.
bool one_word(std::string_view s);
// No control character of the Latin-1 range.
bool no_control(std::string_view s);
// Lower-cased code by code point, for comparing labels without case.
std::string fold(std::string_view s);
// The first n code points of s.
std::string first_points(std::string_view s, size_t n);
// Terminal control sequences and carriage returns each replaced by a line feed, so the text
// around them is never joined into one word.
std::string without_escapes(std::string_view raw);
// Overwrites the bytes so a secret does not linger in freed memory.
void wipe(std::string& s);

}  // namespace tolvo::accounts::text
