#include "internal/search/chars.hpp"

#include <unicode/uchar.h>

#include "internal/folders/folders.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::search::chars {

namespace {
int8_t type(char32_t c) { return u_charType(static_cast<UChar32>(c)); }
}  // namespace

bool letter(char32_t c) {
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  switch (type(c)) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}
bool digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  return type(c) == U_DECIMAL_DIGIT_NUMBER;
}
bool lower_letter(char32_t c) {
  if (c < 0x80) return c >= 'a' && c <= 'z';
  return type(c) == U_LOWERCASE_LETTER;
}
bool upper_letter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z';
  return type(c) == U_UPPERCASE_LETTER;
}
char32_t lower(char32_t c) { return folders::simple_lower(c); }

std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(str::next_char(s, i));
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) str::append_utf8(out, c);
  return out;
}

bool word_start(std::u32string_view s, size_t j) {
  if (j == 0) return true;
  char32_t before = s[j - 1];
  if (!letter_or_digit(before)) return true;
  return lower_letter(before) && j < s.size() && upper_letter(s[j]);
}

}  // namespace tolvo::search::chars
