// Texts of git and agents as phones may see them: no secrets, no paths of this computer.
#include <re2/re2.h>

#include "internal/folders/folders.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::folders {

namespace {

// The desktop-app link's own redaction: token values, quick-tunnel addresses, long hex runs.
std::string hide_secrets(std::string_view s) {
  static const RE2 token(R"((?i)(token=)[^\s&"']*)");
  static const RE2 tunnel(R"((?i)(?:https?://)?[a-z0-9-]+\.trycloudflare\.com)");
  static const RE2 hex(R"(\b[0-9a-fA-F]{32,}\b)");
  std::string out(s);
  RE2::GlobalReplace(&out, token, "\\1REDACTED");
  RE2::GlobalReplace(&out, tunnel, "[tunnel]");
  RE2::GlobalReplace(&out, hex, "REDACTED");
  return std::string(str::cut_utf8(out, 300));
}

}  // namespace

std::string redact_git(std::string_view s) {
  static const RE2 path(R"((?:[A-Za-z]:)?[/\\][^\s'"]+)");
  std::string out = hide_secrets(s);
  RE2::GlobalReplace(&out, path, "[path]");
  std::string joined;
  for (const auto& word : str::split(out, ' ')) {
    // split on any white space: tabs and line breaks too
    std::string w;
    for (char c : word) {
      if (c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        if (!w.empty()) {
          if (!joined.empty()) joined += ' ';
          joined += w;
          w.clear();
        }
      } else {
        w += c;
      }
    }
    if (!w.empty()) {
      if (!joined.empty()) joined += ' ';
      joined += w;
    }
  }
  return std::string(str::trim(str::cut_utf8(joined, 200)));
}

}  // namespace tolvo::folders
