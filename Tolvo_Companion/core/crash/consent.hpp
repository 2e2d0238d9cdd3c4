#pragma once
// The owner's answer on sharing feedback and crash reports: two values in the defaults, the
// default before an answer, and the in-process notice "tolvo.consent.changed".
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

struct Consent {
  static constexpr int64_t kRevision = 2;
  static constexpr const char* kOnKey = "tolvo.consent.on";
  static constexpr const char* kAnsweredKey = "tolvo.consent.answered";
  static constexpr const char* kChanged = "tolvo.consent.changed";

  bool on = false;
  int64_t answered = 0;
  bool operator==(const Consent&) const = default;

  // Sharing before an answer: on for 0.x versions and for versions that do not parse.
  static bool preset(std::string_view version);
  static Consent load(const Defaults& d, const std::string& domain, std::string_view version);
  // Stores on and the current revision, then tells every observer, on this thread.
  static void answer(bool on, Defaults& d, const std::string& domain);
  bool allows() const { return on && answered >= 1; }
  bool needs_asking() const { return answered < kRevision; }
};

// Observers of "tolvo.consent.changed". Each gets the notice on the thread that posts it.
namespace consent_notice {
int observe(std::function<void()> fn);
void forget(int token);
void post();
}  // namespace consent_notice

}  // namespace tolvo::companion

namespace tolvo::companion::privacy_words {
inline constexpr const char* kToggle = "Send feedback and crash reports to the developer";
inline constexpr const char* kLines[5] = {
    "Send feedback, in the menu bar menu, sends what you write, the pictures you add and, unless you turn them off, "
    "diagnostics: the companion's version, macOS, this Mac's model and the Tolvo version of each computer it added. "
    "You see all of it before it goes, and it goes only when you choose Send.",
    "It never sends secrets, keys, prompts, file contents, file paths, repository names or account labels.",
    "Crash and hang reports go on their own when the companion, its bridge or an agent it runs crashes or freezes: "
    "where in the code that happened, with the companion's version, macOS and this Mac's model, and for an agent, the "
    "last error line it printed with paths, keys and addresses taken out.",
    "Error counts come in a later update. This same switch will cover them, and Tolvo Companion will ask you again "
    "before they start.",
    "Reports go through the Tolvo relay to the developer's issue tracker, Linear. Off, Tolvo sends nothing itself, and "
    "Send feedback offers Mail instead.",
};
inline constexpr const char* kSheetTitle = "Feedback and privacy";
inline constexpr const char* kSheetLead = "Tolvo Companion can send what you report to its developer, so it gets fixed.";
inline constexpr const char* kSheetFoot = "Change this any time under Privacy in Tolvo Companion.";
inline constexpr const char* kContinue = "Continue";
inline constexpr const char* kCardTitle = "Privacy";
// The card's caption.
std::string caption();
}  // namespace tolvo::companion::privacy_words
