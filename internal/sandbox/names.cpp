#include <algorithm>

#include "internal/confdir/confdir.hpp"
#include "internal/sandbox/sandbox.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"

namespace tolvo::sandbox {

namespace {
constexpr size_t kNameMost = 120;
constexpr size_t kNameChars = 20;
constexpr size_t kSessionMost = 81;

const ToolNames kTools{"tolvo-desk", "tolvo-desktop-mcp", "/tmp/tolvo-human-control"};
const ToolNames kLegacyTools{"pelk-desk", "pelk-desktop-mcp", "/tmp/pelk-human-control"};

// The session id without "-", lower case, cut to 20 bytes.
std::string name_part(std::string_view session) {
  std::string out;
  for (char c : session) {
    if (c == '-') continue;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    if (out.size() == kNameChars) break;
  }
  return out;
}

bool id_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
}  // namespace

std::string name_for(std::string_view session) { return "tolvo-sbx-" + name_part(session); }
std::string legacy_name_for(std::string_view session) { return "pelk-sbx-" + name_part(session); }

bool valid_session(std::string_view s) {
  if (s.empty() || s.size() > kSessionMost || !id_char(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return id_char(c) || c == '-'; });
}

const ToolNames& tools_for(std::string_view container) {
  return container.starts_with("pelk-sbx-") ? kLegacyTools : kTools;
}

bool Manager::owns(const std::string& label) const {
  // A container without the label is this bridge's only on the default folder.
  if (label.empty()) return confdir::is_default(dir);
  auto marks = confdir::marks(dir);
  return std::find(marks.begin(), marks.end(), label) != marks.end();
}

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

}  // namespace tolvo::sandbox
