#pragma once
// What runs threads on this Mac, as the environments card words it: the bridge's own agents,
// and the desktop app with its state and the side of its session sidebar.
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::companion {

namespace EnvironmentWords {
inline constexpr std::string_view direct = "Tolvo";
inline constexpr std::string_view direct_line = "Agents Tolvo runs directly";
inline constexpr std::string_view pelk = "Pelk";
std::string pelk_line(const std::optional<std::string>& state);
bool pelk_shown(const std::optional<std::string>& state, std::string_view side);
}  // namespace EnvironmentWords

namespace SidebarRow {
bool shown(const std::optional<std::string>& state, std::string_view side);
}  // namespace SidebarRow

}  // namespace tolvo::companion
