#pragma once
// Texts measured as a reader sees them: a letter with its accents, a flag or an emoji joined
// with U+200D is one character.
#include <cstddef>
#include <string>
#include <string_view>

namespace tolvo::companion {

// Grapheme clusters in a UTF-8 text.
std::size_t grapheme_count(std::string_view text);
// The first n grapheme clusters of text (all of it when it has no more).
std::string_view grapheme_prefix(std::string_view text, std::size_t n);
// text with Unicode white space and line ends trimmed from both ends.
std::string_view trim_space(std::string_view text);
// text with blanks (spaces of any kind and tabs) trimmed from both ends; line breaks stay.
std::string_view trim_blank(std::string_view text);
// text with its first grapheme cluster in upper case and the rest unchanged.
std::string upper_first(std::string_view text);
// text in lower case by Unicode's full mapping.
std::string lower_text(std::string_view text);

}  // namespace tolvo::companion
