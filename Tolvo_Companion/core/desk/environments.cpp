#include "Tolvo_Companion/core/desk/environments.hpp"

namespace tolvo::companion {

namespace {
bool sided(std::string_view side) { return side == "left" || side == "right"; }
}  // namespace

std::string EnvironmentWords::pelk_line(const std::optional<std::string>& state) {
  if (state == "up") return "Open and signed in";
  if (state == "closed") return "Pelk is closed";
  if (state == "signed-out") return "Signed out of Pelk";
  return "";
}

bool EnvironmentWords::pelk_shown(const std::optional<std::string>& state, std::string_view side) {
  if (state) return !state->empty() && *state != "absent";
  return sided(side);
}

bool SidebarRow::shown(const std::optional<std::string>& state, std::string_view side) {
  return sided(side) && (!state || *state == "up" || *state == "signed-out");
}

}  // namespace tolvo::companion
