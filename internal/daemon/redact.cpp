#include <re2/re2.h>

#include "internal/daemon/daemon.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::daemon {

namespace {

const RE2& re_token() {
  static const RE2* re = new RE2(R"((?i)(token=)[^&\s"]+)");
  return *re;
}

// Quick-tunnel addresses: a whole URL first, then a bare host name.
const RE2& re_tunnel() {
  static const RE2* re = new RE2(
      R"((?i)https?://[a-z0-9.-]*trycloudflare\.com\S*|\b[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.trycloudflare\.com\b)");
  return *re;
}

const RE2& re_hex() {
  static const RE2* re = new RE2(R"(\b[0-9a-fA-F]{32,}\b)");
  return *re;
}

}  // namespace

std::string redact(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, re_token(), R"(\1REDACTED)");
  RE2::GlobalReplace(&s, re_tunnel(), "[tunnel]");
  RE2::GlobalReplace(&s, re_hex(), "REDACTED");
  // Never inside a character: a cut one would make the JSON of an answer fail.
  return std::string(str::cut_utf8(s, 300));
}

}  // namespace tolvo::daemon
