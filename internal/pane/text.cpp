#include "internal/pane/text.hpp"

#include <re2/re2.h>

#include "internal/pane/patterns.hpp"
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
size_t char_at(std::string_view s, size_t i, char32_t& c) {
  size_t n = str::decode_utf8(s, i, c);
  if (n == 0) {
    c = 0xFFFD;
    n = 1;
  }
  return n;
}

bool ascii_space(unsigned char b) { return b == ' ' || (b >= '\t' && b <= '\r'); }

}  // namespace

std::string_view trim_space(std::string_view s) {
  // Only the ends are read, and ASCII bytes without decoding: screens pad lines with spaces.
  char32_t c;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.front());
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      s.remove_prefix(1);
      continue;
    }
    size_t n = char_at(s, 0, c);
    if (!is_space(c)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s.back());
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      s.remove_suffix(1);
      continue;
    }
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = char_at(s, start, c);
    // A last byte that ends no sequence of its own is a char by itself, and no white space.
    if (start + n != s.size() || !is_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

bool blank(std::string_view s) { return trim_space(s).empty(); }

size_t char_count(std::string_view s) {
  size_t count = 0;
  char32_t c;
  for (size_t i = 0; i < s.size(); ++count) i += char_at(s, i, c);
  return count;
}

std::string_view clip_chars(std::string_view s, size_t n) {
  size_t i = 0;
  char32_t c;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += char_at(s, i, c);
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

namespace {

bool csi_param(char c, bool question) { return (c >= '0' && c <= '9') || c == ';' || (question && c == '?'); }
bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Every escape pattern begins with ESC, so the leftmost match is found by trying each ESC in
// turn. The control sequence form ("ESC [ params letter"), nearly every escape on a screen, is
// read here by hand, saving a regular-expression call per escape; when it does not match, no
// other form can begin with "ESC [". The rarer forms go to the pattern.
std::string strip(std::string_view s, const re2::RE2* others, bool question) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;
  for (size_t at = s.find('\x1b'); at != std::string_view::npos; at = s.find('\x1b', at)) {
    size_t len = 0;
    if (at + 1 < s.size() && s[at + 1] == '[') {
      size_t i = at + 2;
      while (i < s.size() && csi_param(s[i], question)) ++i;
      if (i < s.size() && ascii_letter(s[i])) len = i + 1 - at;
    } else if (others != nullptr) {
      re2::StringPiece m;
      if (others->Match(s, at, s.size(), RE2::ANCHOR_START, &m, 1)) len = m.size();
    }
    if (len == 0) {
      ++at;
      continue;
    }
    out.append(s.substr(copied, at - copied));
    at += len;
    copied = at;
  }
  out.append(s.substr(copied));
  return out;
}

}  // namespace

std::string strip_escapes(std::string_view s) { return strip(s, &patterns().ansi_re, true); }
std::string strip_colours(std::string_view s) { return strip(s, nullptr, false); }

std::string_view trim_newlines(std::string_view s) {
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

}  // namespace tolvo::pane
