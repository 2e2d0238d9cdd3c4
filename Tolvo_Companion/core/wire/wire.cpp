#include "Tolvo_Companion/core/wire/wire.hpp"

#include <nlohmann/json.hpp>

#include "lib/base/time.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::companion {

const std::string_view PathPart::unreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";

std::string PathPart::escape(std::string_view text) {
  if (!str::valid_utf8(text)) return "";
  static constexpr char kHex[] = "0123456789ABCDEF";
  bool dots = text == "." || text == "..";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (!dots && unreserved.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::optional<std::string> ErrorAnswer::message(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("message");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  auto s = it->get<std::string>();
  if (s.empty()) return std::nullopt;
  return s;
}

std::string RFC3339::string(std::chrono::system_clock::time_point t) { return timefmt::rfc3339_seconds(t); }

}  // namespace tolvo::companion
