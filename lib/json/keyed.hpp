#pragma once
// Stored files that hold one object of records by id under a single member:
// {"<member>": {"<id>": {...}, ...}}.
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvo::json {

// Reads such a file's text into out, each record through from. False, and out untouched, when the
// text is damaged (not JSON, not an object, or a record from throws); a missing or null member
// reads as no records.
template <class T, class From>
bool parse_keyed(const std::string& data, std::string_view member, From&& from, std::map<std::string, T>& out) {
  try {
    auto j = nlohmann::json::parse(data);
    if (!j.is_object()) return false;
    std::map<std::string, T> read;
    if (auto it = j.find(member); it != j.end() && !it->is_null()) {
      for (const auto& [id, v] : it->items()) read[id] = from(v);
    }
    out = std::move(read);
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace tolvo::json
