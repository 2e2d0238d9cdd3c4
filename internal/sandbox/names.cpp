#include <algorithm>

#include "internal/confdir/confdir.hpp"
#include "internal/sandbox/sandbox_manager.hpp"

namespace tolvo::sandbox {

namespace {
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

}  // namespace tolvo::sandbox
