#pragma once
// What the hub's parts share: row field reads and the act line's fixed layout.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/httpapi/hub/hub.hpp"

namespace tolvo::httpapi::detail {

inline const std::string& text_of(const nlohmann::json& row, const char* key) {
  static const std::string kEmpty;
  auto it = row.find(key);
  if (it == row.end() || !it->is_string()) return kEmpty;
  return it->get_ref<const std::string&>();
}

inline bool true_at(const nlohmann::json& row, const char* key) {
  auto it = row.find(key);
  return it != row.end() && it->is_boolean() && it->get<bool>();
}

// Act lines keep their fields in a fixed order: "t", "seq", "kind", then the one payload.
std::string act_text(int64_t seq, const std::string& kind, const char* key, const nlohmann::json& value);

}  // namespace tolvo::httpapi::detail
