#pragma once
// The Mac-wide auto-resume setting: its words, its request body and its answer.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvo::companion::AutoResume {

inline constexpr std::string_view kPath = "/companion/limits";
inline constexpr std::string_view kTitle = "Auto-resume after limits";
inline constexpr std::string_view kNote =
    "When a usage limit stops an agent, your iPhone shows until when. With auto-resume on, this Mac types continue a "
    "minute after the limit resets, once.";
inline constexpr std::string_view kHelp =
    "Types continue into an agent a minute after its usage limit resets, once. If the limit is still there two "
    "minutes later, it gives up and says so on the agent's card.";
inline constexpr std::string_view kUnsupported = "This Mac's bridge keeps no usage-limit setting.";

nlohmann::json body(bool on);
// The Boolean "autoResume" of an answer body; none for anything else.
std::optional<bool> read(std::string_view data);

}  // namespace tolvo::companion::AutoResume
