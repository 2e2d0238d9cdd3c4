#pragma once
// The sandbox words several views share: the sandboxes card, the runtime setup sheet and the
// computers card, which words another computer's sandbox desktop image the same way. Each is
// a pure function of the bridge's fields as the models keep them (texts empty when absent,
// numbers 0). Runtime ids and state words are compared as exact texts.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Tolvo_Companion/core/sandboxes/records.hpp"

namespace tolvo::companion {

// A fraction as a whole percentage, cut toward zero ("28" for 0.29, whose product with 100
// lies just below 29).
std::string percent(double fraction);

namespace SandboxReason {
// The longest reason line, in characters as a reader counts them.
inline constexpr std::size_t most = 200;
// The first non-empty line of reason (split at every Unicode line break) without blanks at its
// ends, cut to `most` characters with a closing "…"; nothing when that line is blank or, with
// under given, equals under trimmed the same way.
std::optional<std::string> line(std::string_view reason, std::optional<std::string_view> under = std::nullopt);
}  // namespace SandboxReason

namespace SandboxSetup {
inline constexpr std::string_view open_help =
    "Sandboxes need Docker Desktop's engine running. This opens Docker Desktop; accept its agreement if it asks, "
    "and sandboxes start once its engine runs.";
// The runtime in use (or, with none, the chosen one) when it is supported and installed but
// not running.
std::optional<RuntimeChoice> stopped(std::string_view runtime, const std::vector<RuntimeChoice>& choices);
// The card's runtime state line, or nothing once a runtime runs.
std::optional<std::string_view> line(std::string_view runtime, std::string_view service, std::string_view docker,
                                     bool installing, const std::vector<RuntimeChoice>& choices);
// Whether to offer "Open Docker Desktop".
bool offers_open(std::string_view runtime, std::string_view docker, const std::vector<RuntimeChoice>& choices);
// The line under a runtime's card in the setup sheet: only for one installed and not running.
std::optional<std::string_view> card_line(const RuntimeChoice& choice, std::string_view docker);
}  // namespace SandboxSetup

// The sandbox desktop image; `step` is the image's state word (empty when absent) and `on`
// the machine's name ("this Mac" on the sandboxes card, a computer's name on its card).
namespace SandboxImage {
// Work on the image is under way: "downloading", "loading", "chrome" or "building".
bool busy(std::string_view step);
// The step has a known fraction ("downloading").
bool measured(std::string_view step);
// The progress line of a working step; the percentage is cut toward zero, never rounded.
std::optional<std::string> step(std::string_view step, double progress, std::string_view on);
// The label of the button that gets the image.
std::string_view button(bool failed);
// The button's help: the base download's size in whole megabytes (at least 1) when there is
// one (download of 1 byte or more), else the building text.
std::string help(std::int64_t download, std::string_view on);
// Where the image's parts come from.
std::string_view sources(std::int64_t download);
}  // namespace SandboxImage

}  // namespace tolvo::companion
