#include "Tolvo_Companion/core/wire/wire.hpp"

#include "lib/base/time.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::companion {

const std::string_view PathPart::unreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

std::string PathPart::escape(std::string_view text) {
  if (!str::valid_utf8(text)) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (unreserved.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string RFC3339::string(std::chrono::system_clock::time_point t) { return timefmt::rfc3339_seconds(t); }

}  // namespace tolvo::companion
