// Hostnames and tokens as the owner pastes them.
#include <cctype>

#include "internal/paths/hostname.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::paths {

std::optional<std::string> clean_hostname(std::string_view text) {
  std::string s = str::lower(str::trim(text));
  if (s.starts_with("https://")) s.erase(0, 8);
  if (s.ends_with('/')) s.pop_back();
  if (s.ends_with('.')) s.pop_back();
  if (s.empty() || s.size() > 253) return std::nullopt;
  auto labels = str::split(s, '.');
  if (labels.size() < 2) return std::nullopt;
  for (const auto& l : labels) {
    if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return std::nullopt;
    for (char c : l) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return std::nullopt;
    }
  }
  const std::string& last = labels.back();
  if (last.find_first_not_of("0123456789") == std::string::npos) return std::nullopt;
  return s;
}

std::optional<std::string> find_token(std::string_view text) {
  auto shape = [](std::string_view w) {
    if (w.size() < 32 || w.size() > 4096) return false;
    for (char c : w) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '/' && c != '=' && c != '_' && c != '-')
        return false;
    }
    return true;
  };
  size_t end = text.size();
  while (end > 0) {
    while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    size_t start = end;
    while (start > 0 && !std::isspace(static_cast<unsigned char>(text[start - 1]))) --start;
    if (start < end && shape(text.substr(start, end - start))) return std::string(text.substr(start, end - start));
    end = start;
  }
  return std::nullopt;
}

nlohmann::ordered_json TunnelStatus::json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["hostname"] = hostname;
  j["token"] = token;
  j["status"] = status;
  j["reason"] = reason;
  j["quick"] = quick;
  j["quickStatus"] = quick_status;
  j["quickURL"] = quick_url;
  j["quickReason"] = quick_reason;
  j["tailscale"] = nlohmann::ordered_json::array();
  for (const auto& t : tailscale) j["tailscale"].push_back(t);
  j["origin"] = origin;
  j["cloudflared"] = cloudflared;
  return j;
}

}  // namespace tolvo::paths
