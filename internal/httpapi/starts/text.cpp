#include "internal/httpapi/starts/text.hpp"

#include "internal/accounts/accounts.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::httpapi::starts_text {

size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp = 0;
    size_t len = str::decode_utf8(s, i, cp);
    i += len == 0 ? 1 : len;
  }
  return n;
}

std::string title(std::string_view agent) { return accounts::title(agent); }

Refusal no_acp() { return {503, "no_acp", "This computer runs no ACP agents."}; }


}  // namespace tolvo::httpapi::starts_text
