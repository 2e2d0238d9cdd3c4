#include "lib/files/safe_name.hpp"

#include <algorithm>

#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"

namespace tolvo::files {

namespace {
constexpr size_t kNameMost = 120;
}  // namespace

std::string safe_name(std::string_view name) {
  std::string p(name.empty() ? std::string_view(".") : name);
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p != "/") {
    size_t slash = p.rfind('/');
    if (slash != std::string::npos) p.erase(0, slash + 1);
  }
  std::u32string kept;
  for (size_t i = 0; i < p.size();) {
    char32_t c = str::next_char(p, i);
    if (c < 0x20 || c == 0x7F || c == '/' || unicode::is_format(c)) continue;
    kept.push_back(c);
  }
  size_t a = 0, b = kept.size();
  while (a < b && unicode::is_white_space(kept[a])) ++a;
  while (b > a && unicode::is_white_space(kept[b - 1])) --b;
  while (a < b && kept[a] == '.') ++a;
  std::string out;
  for (size_t i = a; i < b; ++i) str::append_utf8(out, kept[i]);
  if (out.size() > kNameMost) {
    size_t from = out.size() - kNameMost;
    // The last 120 bytes keep the extension; a character cut in two is dropped whole.
    while (from < out.size() && (static_cast<unsigned char>(out[from]) & 0xC0) == 0x80) ++from;
    out = out.substr(from);
  }
  return out.empty() ? "file" : out;
}

}  // namespace tolvo::files
