#include "internal/accounts/text.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

#include "internal/secrets/secrets.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"

namespace tolvo::accounts::text {

std::string_view trim_space(std::string_view s) {
  for (;;) {
    char32_t c;
    size_t n = str::decode_utf8(s, 0, c);
    if (n == 0 || !unicode::is_white_space(c)) break;
    s.remove_prefix(n);
  }
  for (;;) {
    // The last sequence starts at the last byte that is not a continuation byte.
    size_t start = s.size();
    while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
    if (start == 0) break;
    --start;
    char32_t c;
    size_t n = str::decode_utf8(s, start, c);
    if (n == 0 || start + n != s.size() || !unicode::is_white_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}

std::optional<std::vector<char32_t>> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = str::decode_utf8(s, i, c);
    if (n == 0) return std::nullopt;
    out.push_back(c);
    i += n;
  }
  return out;
}

bool one_word(std::string_view s) {
  auto points = code_points(s);
  if (!points) {
    // Invalid bytes are neither space nor Latin-1 controls; only the ASCII ones can be.
    for (char ch : s) {
      auto c = static_cast<unsigned char>(ch);
      if (c < 0x80 && (unicode::is_white_space(c) || unicode::is_control(c))) return false;
    }
    return true;
  }
  for (char32_t c : *points)
    if (unicode::is_white_space(c) || unicode::is_control(c)) return false;
  return true;
}

bool no_control(std::string_view s) {
  auto points = code_points(s);
  if (!points) {
    for (char ch : s)
      if (static_cast<unsigned char>(ch) < 0x80 && unicode::is_control(static_cast<unsigned char>(ch))) return false;
    return true;
  }
  for (char32_t c : *points)
    if (unicode::is_control(c)) return false;
  return true;
}

std::string fold(std::string_view s) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = str::decode_utf8(s, i, c);
    if (n == 0) {
      out.push_back(s[i++]);
      continue;
    }
    if (utf8 != nullptr) {
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(towupper_l(static_cast<wint_t>(c), utf8)), utf8));
    } else if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    }
    str::append_utf8(out, c);
    i += n;
  }
  return out;
}

std::string first_points(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    char32_t c;
    size_t len = str::decode_utf8(s, i, c);
    i += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, i));
}

namespace {

bool csi_param(unsigned char c) { return (c >= '0' && c <= '9') || (c >= ';' && c <= '?'); }
bool csi_middle(unsigned char c) { return c >= ' ' && c <= '/'; }
bool csi_final(unsigned char c) { return c >= '@' && c <= '~'; }

// Where the escape sequence (or carriage return) at raw[at] ends, or at when none starts there:
// a CSI sequence, an OSC string ended by BEL or ST, a two-byte escape, or a CR.
size_t escape_end(std::string_view raw, size_t at) {
  const size_t n = raw.size();
  if (raw[at] == '\r') return at + 1;
  if (at + 1 >= n) return at;
  const auto c = static_cast<unsigned char>(raw[at + 1]);
  if (c == '[') {
    size_t k = at + 2;
    while (k < n && csi_param(static_cast<unsigned char>(raw[k]))) ++k;
    while (k < n && csi_middle(static_cast<unsigned char>(raw[k]))) ++k;
    return k < n && csi_final(static_cast<unsigned char>(raw[k])) ? k + 1 : at;
  }
  if (c == ']') {
    size_t k = at + 2;
    while (k < n && raw[k] != '\x07' && raw[k] != '\x1b') ++k;
    if (k < n && raw[k] == '\x07') return k + 1;
    if (k + 1 < n && raw[k] == '\x1b' && raw[k + 1] == '\\') return k + 2;
    return at + 2;  // an unended OSC is a two-byte escape
  }
  if ((c >= '@' && c <= 'Z') || (c >= '\\' && c <= '_')) return at + 2;
  return at;
}

}  // namespace

// One pass over the bytes: the scanner cleans up to 256 KiB at a time, so no backtracking
// matcher and no second copy.
std::string without_escapes(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  const size_t n = raw.size();
  while (i < n) {
    size_t j = i;
    while (j < n && raw[j] != '\x1b' && raw[j] != '\r') ++j;
    out.append(raw.data() + i, j - i);
    if (j == n) break;
    size_t end = escape_end(raw, j);
    if (end > j) {
      out += '\n';
      i = end;
    } else {
      out += raw[j];
      i = j + 1;
    }
  }
  return out;
}

void wipe(std::string& s) { secrets::wipe(s); }

}  // namespace tolvo::accounts::text
