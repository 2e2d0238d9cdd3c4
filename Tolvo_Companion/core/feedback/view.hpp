#pragma once
// What the "Send feedback" window shows: its phase and form, and the texts and enabling the
// view reads from them, so they are checked without a display.
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/feedback/feedback.hpp"
#include "Tolvo_Companion/core/feedback/sending.hpp"

namespace tolvo::companion::feedback {

struct Phase {
  enum class Kind { writing, sending, sent, copied, mailed, failed };
  Kind kind = Kind::writing;
  std::string message;  // for failed
  bool operator==(const Phase&) const = default;
};

inline constexpr const char* kSending = "Sending…";
inline constexpr const char* kCopied = "Copied, with the pictures. Paste it into a message to the Tolvo developer.";
inline constexpr const char* kMailed = "Opened in Mail, with the pictures. Send it from there.";
inline constexpr const char* kTurnSharingOn = "Turn sharing on";
inline constexpr const char* kPicturesNote =
    "Up to 3, made smaller to 2 MB together. Each is drawn again, so nothing else in the file goes with it.";
inline constexpr const char* kDiagnosticsNote =
    "The companion's version and build, its bridge, macOS, this Mac's model, and each computer it added by number "
    "with its bridge's version. Never secrets, prompts, file paths, repository names or account labels.";

struct Form {
  FeedbackKind kind = FeedbackKind::bug;
  std::string text;
  std::vector<FeedbackImage> images;
  bool include_diagnostics = true;
  std::string diagnostics;
  Phase phase;
  std::string note;

  bool busy() const { return phase.kind == Phase::Kind::sending; }
  bool finished() const;
  std::optional<Went> went() const;
  // The diagnostics that go with the report, none when switched off.
  std::optional<std::string> sent_diagnostics() const;
  // Back to a blank report; the diagnostics text stays.
  void reset();
};

// The status line's text, empty for none; accent for a problem or failure, good for a success.
struct Status {
  enum class Tone { none, accent, dim, good };
  Tone tone = Tone::none;
  std::string text;
  std::string fallback;  // the button under a failure, empty when none
};
Status status(const Form& f, bool can_mail);
std::string close_label(const Form& f);
std::string send_label(bool consent_allows, bool can_mail);
bool send_enabled(const Form& f);
// The text block's title by kind.
std::string text_title(FeedbackKind k);
std::string sharing_off_text(bool can_mail);
// A picture tile's position labels, counted from 1.
std::string picture_label(size_t index);
std::string remove_label(size_t index);
// The add buttons show while there is room, and the strip is locked while sending.
bool can_add_pictures(const Form& f);
// The phase a send's outcome leads to.
Phase after(const Outcome& o);

}  // namespace tolvo::companion::feedback
