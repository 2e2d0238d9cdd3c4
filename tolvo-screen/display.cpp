#include "tolvo-screen/display.hpp"

#include <charconv>

namespace tolvo::helper {

nlohmann::json Display::json() const {
  return {{"id", std::to_string(id)}, {"name", name}, {"w", w}, {"h", h}, {"main", main}};
}

nlohmann::json info_object(const Screen& s) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& d : s.displays) list.push_back(d.json());
  return {{"screen", s.grants.screen}, {"input", s.grants.input}, {"displays", std::move(list)}};
}

const Display& pick(const std::vector<Display>& displays, const std::string* arg) {
  if (arg != nullptr) {
    uint32_t want = 0;
    const char* end = arg->data() + arg->size();
    auto [p, ec] = std::from_chars(arg->data(), end, want);
    if (ec == std::errc() && p == end && !arg->empty()) {
      for (const auto& d : displays) {
        if (d.id == want) return d;
      }
    }
  }
  for (const auto& d : displays) {
    if (d.main) return d;
  }
  return displays.front();
}

}  // namespace tolvo::helper
