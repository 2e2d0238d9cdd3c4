// Texts of git and agents as phones may see them: no secrets, no paths of this computer.
#include <re2/re2.h>

#include "internal/folders/folders.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::folders {

std::string redact_secrets(std::string_view text) {
  // Kept past exit: a thread may still redact while the process ends.
  static const RE2* token = new RE2(R"((?i)(token=)[^&\s"]+)");
  // Quick-tunnel addresses: a whole URL first, then a bare host name.
  static const RE2* tunnel = new RE2(
      R"((?i)https?://[a-z0-9.-]*trycloudflare\.com\S*|\b[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.trycloudflare\.com\b)");
  static const RE2* hex = new RE2(R"(\b[0-9a-fA-F]{32,}\b)");
  std::string s(text);
  RE2::GlobalReplace(&s, *token, R"(\1REDACTED)");
  RE2::GlobalReplace(&s, *tunnel, "[tunnel]");
  RE2::GlobalReplace(&s, *hex, "REDACTED");
  // Never inside a character: a cut one would make the JSON of an answer fail.
  return std::string(str::cut_utf8(s, 300));
}

std::string redact_git(std::string_view s) {
  static const RE2 path(R"((?:[A-Za-z]:)?[/\\][^\s'"]+)");
  std::string out = redact_secrets(s);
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
