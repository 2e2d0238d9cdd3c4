#include "Tolvo_Companion/core/sandboxes/words.hpp"

#include <cmath>
#include <limits>

#include "Tolvo_Companion/core/text/graphemes.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::companion {
namespace {

bool line_break(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// The first piece of text between line breaks that is not empty.
std::string_view first_line(std::string_view text) {
  size_t start = 0, i = 0;
  while (i < text.size()) {
    size_t at = i;
    char32_t c = str::next_char(text, i);
    if (!line_break(c)) continue;
    if (at > start) return text.substr(start, at - start);
    start = i;
  }
  return text.substr(start);
}

// x cut toward zero, within the range of the result.
std::int64_t whole(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
  if (x <= -0x1p63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(x);
}

}  // namespace

std::string percent(double fraction) { return std::to_string(whole(fraction * 100)); }

namespace SandboxReason {

std::optional<std::string> line(std::string_view reason, std::optional<std::string_view> under) {
  std::string_view l = trim_blank(first_line(reason));
  if (l.empty()) return std::nullopt;
  if (under && trim_blank(*under) == l) return std::nullopt;
  if (grapheme_count(l) <= most) return std::string(l);
  return std::string(grapheme_prefix(l, most - 1)) + "\u2026";
}

}  // namespace SandboxReason

namespace SandboxSetup {

std::optional<RuntimeChoice> stopped(std::string_view runtime, const std::vector<RuntimeChoice>& choices) {
  for (const auto& c : choices) {
    if (runtime.empty() ? !c.chosen : c.id != runtime) continue;
    if (c.supported && c.installed && !c.running) return c;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string_view> line(std::string_view runtime, std::string_view service, std::string_view docker,
                                     bool installing, const std::vector<RuntimeChoice>& choices) {
  if (service == "starting")
    return "Setting up Apple's container tool\u2026 The first time, it fetches the small Linux kernel sandboxes run on.";
  if (docker == "starting")
    return "Starting Docker Desktop\u2026 Accept its agreement if it asks; sandboxes start once its engine runs.";
  if (auto s = stopped(runtime, choices)) {
    if (s->id == "docker")
      return "Docker Desktop is installed, but isn't running. Sandboxes need its engine: open it, and accept its "
             "agreement if it asks.";
    return "Apple's container tool is installed, but its service isn't running. Reopening Tolvo Companion starts it.";
  }
  if (!runtime.empty()) return std::nullopt;
  if (installing) return "Setting up\u2026";
  return "Sandboxes need Apple's container tool or Docker Desktop on this Mac. Set up installs the one you pick.";
}

bool offers_open(std::string_view runtime, std::string_view docker, const std::vector<RuntimeChoice>& choices) {
  if (docker == "starting") return false;
  auto s = stopped(runtime, choices);
  return s && s->id == "docker";
}

std::optional<std::string_view> card_line(const RuntimeChoice& choice, std::string_view docker) {
  if (!choice.supported || !choice.installed || choice.running) return std::nullopt;
  if (choice.id != "docker") return "Installed, but its service isn't running.";
  if (docker == "starting") return "Starting Docker Desktop\u2026";
  return "Installed, but not running. Sandboxes need its engine running.";
}

}  // namespace SandboxSetup

namespace SandboxImage {

bool busy(std::string_view step) {
  return step == "downloading" || step == "loading" || step == "chrome" || step == "building";
}

bool measured(std::string_view step) { return step == "downloading"; }

std::optional<std::string> step(std::string_view step, double progress, std::string_view on) {
  if (step == "downloading")
    return "Downloading the sandbox desktop\u2026 " + percent(progress) + "%";
  if (step == "loading") return "Unpacking the sandbox desktop\u2026";
  if (step == "chrome") return "Adding Google Chrome\u2026";
  if (step == "building") return "Building the sandbox desktop on " + std::string(on) + "\u2026";
  return std::nullopt;
}

std::string_view button(bool failed) { return failed ? "Try again" : "Get the sandbox desktop"; }

std::string help(std::int64_t download, std::string_view on) {
  if (download >= 1) {
    // Whole megabytes, halves away from zero, in integers so that no size loses precision.
    std::int64_t mb = download / 1'000'000 + (download % 1'000'000 >= 500'000 ? 1 : 0);
    if (mb < 1) mb = 1;
    return "Downloads the sandbox desktop's base, about " + std::to_string(mb) +
           " MB, and adds Google Chrome to it from Google on " + std::string(on) +
           ", once, so a session's sandbox starts in seconds. Without it, the first sandbox gets it then.";
  }
  return "Builds the sandbox desktop on " + std::string(on) +
         ", once, from the recipe inside Tolvo Companion, so a session's sandbox starts in seconds. Without it, the "
         "first sandbox builds it then.";
}

std::string_view sources(std::int64_t download) {
  if (download < 1)
    return "Building downloads Debian Linux, Google Chrome and the other tools from their makers, under their own "
           "terms; Chrome's are Google's Terms of Service. Tolvo sends only its recipe.";
  return "The base is Debian Linux and its tools, built from their makers' packages under their own terms. Google "
         "Chrome is never in it: it comes from Google, under Google's Terms of Service.";
}

}  // namespace SandboxImage

}  // namespace tolvo::companion
