#pragma once
// Reading fields of agent and log JSON the way a strict decoder does.
#include <string>

#include <nlohmann/json.hpp>

namespace tolvo::acp {

// The text at key: absent or null gives empty; another type throws, refusing the whole object.
inline std::string text_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  return it->get<std::string>();
}

// The raw value at key, null when absent.
inline nlohmann::json raw_field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it == j.end() ? nlohmann::json() : *it;
}

}  // namespace tolvo::acp
