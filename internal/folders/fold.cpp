// The folded form of names: the disks of this computer's users may ignore case, so every
// check compares names the way such a disk does.
#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "internal/folders/folders.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::folders {

namespace {

struct Full {
  char32_t c;
  const char* to;
};
constexpr Full kFullFold[] = {
    {0x00DF, "ss"}, {0x1E9E, "ss"}, {0xFB00, "ff"},  {0xFB01, "fi"}, {0xFB02, "fl"},
    {0xFB03, "ffi"}, {0xFB04, "ffl"}, {0xFB05, "st"}, {0xFB06, "st"},
};

locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (l == locale_t(0)) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", locale_t(0));
    return l;
  }();
  return loc;
}

char32_t upper(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 32 : c;
  locale_t l = utf8_locale();
  return l == locale_t(0) ? c : static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), l));
}

char32_t lower(char32_t c) { return simple_lower(c); }

// The lower case of the smallest character its simple case mappings reach.
char32_t fold_char(char32_t c) {
  char32_t lo = lower(c), up = upper(c);
  char32_t least = std::min({c, lo, up, lower(up), upper(lo)});
  return lower(least);
}

}  // namespace

char32_t simple_lower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  locale_t l = utf8_locale();
  return l == locale_t(0) ? c : static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), l));
}

std::string fold_name(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    size_t n = str::decode_utf8(s, i, cp);
    if (n == 0) {  // not UTF-8: compared byte for byte
      out.push_back(s[i]);
      ++i;
      continue;
    }
    i += n;
    const char* full = nullptr;
    for (const auto& f : kFullFold) {
      if (f.c == cp) full = f.to;
    }
    if (full) {
      out += full;
      continue;
    }
    str::append_utf8(out, fold_char(cp));
  }
  return out;
}

}  // namespace tolvo::folders
