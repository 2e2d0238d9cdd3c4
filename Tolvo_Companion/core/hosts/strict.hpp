#pragma once
// A list of texts read strictly, for required_key and strict_key: any element of another type
// fails the list.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/text/lossy.hpp"

namespace tolvo::companion {

inline Result<std::vector<std::string>> strict_texts(const nlohmann::json& v) {
  if (!v.is_array()) return fail("hosts: not a list");
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return fail("hosts: a list element is not a text");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace tolvo::companion
