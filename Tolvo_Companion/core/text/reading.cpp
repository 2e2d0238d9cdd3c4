#include "Tolvo_Companion/core/text/reading.hpp"

#include "Tolvo_Companion/core/text/lossy.hpp"

namespace tolvo::companion {

using json = nlohmann::json;

std::string text(const json& j, const char* key) { return loose<std::string>(j, key).value_or(""); }

std::vector<std::string> texts(const json& j, const char* key) {
  auto all = [](const json& v) -> Result<std::vector<std::string>> {
    if (!v.is_array()) return fail("text: not a list");
    std::vector<std::string> out;
    for (const auto& e : v) {
      auto s = read_value<std::string>(e);
      if (!s) return fail("text: a list element that is no text");
      out.push_back(std::move(*s));
    }
    return out;
  };
  return loose(j, key, all).value_or(std::vector<std::string>{});
}

std::optional<Time> date(const json& j, const char* key) {
  auto s = loose<std::string>(j, key);
  return s ? AccountWords::date(*s) : std::nullopt;
}

}  // namespace tolvo::companion
