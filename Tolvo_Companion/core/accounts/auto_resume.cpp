#include "Tolvo_Companion/core/accounts/auto_resume.hpp"

#include "Tolvo_Companion/core/text/lossy.hpp"

namespace tolvo::companion::AutoResume {

nlohmann::json body(bool on) { return nlohmann::json{{"autoResume", on}}; }

std::optional<bool> read(std::string_view data) {
  auto v = nlohmann::json::parse(data, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return loose<bool>(v, "autoResume");
}

}  // namespace tolvo::companion::AutoResume
