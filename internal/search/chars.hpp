#pragma once
// Code points as the search reads them: categories from ICU, lower case as folder names use it.
#include <string>
#include <string_view>

namespace tolvo::search::chars {

bool letter(char32_t c);  // category L
bool digit(char32_t c);   // category Nd
bool lower_letter(char32_t c);  // Ll
bool upper_letter(char32_t c);  // Lu
inline bool letter_or_digit(char32_t c) { return letter(c) || digit(c); }
char32_t lower(char32_t c);
// The code points of s; an invalid byte reads as U+FFFD.
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);
// Whether a word starts at position j of s (before lower-casing).
bool word_start(std::u32string_view s, size_t j);

}  // namespace tolvo::search::chars
