#pragma once
// Small text helpers shared by every package.
#include <string>
#include <string_view>
#include <vector>

namespace tolvo::str {

std::string_view trim(std::string_view s);
std::string lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Not empty, and only the digits 0-9 and a-f: the form of the hashes, ids and keys on disk and
// on the wire.
bool is_lower_hex(std::string_view s);
std::vector<std::string> split(std::string_view s, char sep);
// Go's %q: a double-quoted literal with \" \\ \n \t and \xNN / \uNNNN escapes for the rest.
std::string quote(std::string_view s);
// Cuts s to at most max bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view s, size_t max);
bool valid_utf8(std::string_view s);
// Decodes the UTF-8 sequence at s[i] into cp; its length, or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points past U+10FFFF included).
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp);
void append_utf8(std::string& out, char32_t cp);
// The character at s[i], moving i past it; a byte that starts no valid sequence is U+FFFD.
char32_t next_char(std::string_view s, size_t& i);

}  // namespace tolvo::str
