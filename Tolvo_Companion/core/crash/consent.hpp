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
