#include "internal/pane/text.hpp"

#include <re2/re2.h>

#include "lib/base/strings.hpp"

namespace tolvo::pane {

bool is_space(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

namespace {
// The length of the code point at s[i] (1 for a byte that starts none).
size_t rune_at(std::string_view s, size_t i, char32_t& c) {
  size_t n = str::decode_utf8(s, i, c);
  if (n == 0) {
    c = 0xFFFD;
    n = 1;
  }
  return n;
}
}  // namespace

std::string_view trim_space(std::string_view s) {
  size_t begin = s.size(), end = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = rune_at(s, i, c);
    if (!is_space(c)) {
      if (begin == s.size()) begin = i;
      end = i + n;
    }
    i += n;
  }
  return begin == s.size() ? std::string_view() : s.substr(begin, end - begin);
}

bool blank(std::string_view s) { return trim_space(s).empty(); }

size_t rune_count(std::string_view s) {
  size_t count = 0;
  char32_t c;
  for (size_t i = 0; i < s.size(); ++count) i += rune_at(s, i, c);
  return count;
}

std::string_view clip_runes(std::string_view s, size_t n) {
  size_t i = 0;
  char32_t c;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += rune_at(s, i, c);
  return s.substr(0, i);
}

std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find('\n', start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

std::string strip_all(const re2::RE2& re, std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, re, "");
  return out;
}

std::string_view trim_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace tolvo::pane
