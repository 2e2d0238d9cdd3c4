#pragma once
// Text helpers of the pane readers: screens hold UTF-8, and their lengths and white space are
// counted in code points.
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::pane {

// Unicode white space (the ASCII six, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000).
bool is_space(char32_t c);
std::string_view trim_space(std::string_view s);
bool blank(std::string_view s);

size_t char_count(std::string_view s);
// s cut after its n-th code point; nothing is appended.
std::string_view clip_chars(std::string_view s, size_t n);

// Lines split at "\n"; views into s.
std::vector<std::string_view> split_lines(std::string_view s);
// s without any match of the pattern ansi_re (every terminal escape sequence).
std::string strip_escapes(std::string_view s);
// s without any match of the pattern ansi (colour and cursor sequences only).
std::string strip_colours(std::string_view s);
// Drops every trailing "\n".
std::string_view trim_newlines(std::string_view s);

}  // namespace tolvo::pane
