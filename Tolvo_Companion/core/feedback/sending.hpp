#pragma once
// The roads a feedback report leaves by: through the bridge (to the relay), by mail through
// xdg-email with the pictures as files, or as text and pictures for the clipboard.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/feedback/feedback.hpp"
#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion::feedback {

struct Outcome {
  enum class Kind { sent, refused, off };
  Kind kind = Kind::refused;
  std::string message;  // for refused
  bool operator==(const Outcome&) const = default;
};

inline constexpr const char* kSharingOff = "Sharing is off, so the report was not sent.";
inline constexpr const char* kUnreachable = "Tolvo Companion could not reach its bridge. Try again, or send it by mail.";
inline constexpr const char* kNotSetUp = "Feedback is not set up on the relay yet.";

// The bridge's answer: 2xx sent; 401 not paired; 503 feedback_off or no_relay off; else its
// message, or the not-sent text.
Outcome outcome(int status, std::string_view body);
// Posts the body to the bridge when consent allows sharing; 120 s.
Task<Outcome> send(Requests& requests, const Defaults& defaults, std::string domain, std::string version,
                   nlohmann::json body);

// The diagnostics text from the answer of GET /companion/hosts (nothing when it failed or
// did not read): {"bridge": text, "hosts": [{"version": text}]}; other keys are ignored.
std::string diagnostics_from(const std::optional<std::string>& hosts_answer, std::string_view app,
                             std::string_view system, std::string_view model);
// Asks the bridge (8 s) and makes the diagnostics text; a failure leaves out only the bridge
// and computer lines.
Task<std::string> read_diagnostics(Requests& requests, std::string app, std::string system, std::string model);

// Mail is offered when a support address is set and xdg-email is found.
bool can_mail(std::string_view address);
// Writes the pictures as "screenshot-N.jpg" (0600) into a fresh "tolvo-feedback-XXXXXX"
// folder (0700) under tmp and runs xdg-email with the subject, the text, the files and the
// address. False when xdg-email did not open a message (it failed or could not run).
bool mail(std::string_view address, std::string_view subject, std::string_view text,
          const std::vector<FeedbackImage>& images, const std::filesystem::path& tmp);
// Removes the folders earlier mail roads left under tmp (the mail client may have read them
// after xdg-email returned, so they stay until the next start).
void remove_mail_folders(const std::filesystem::path& tmp);
// The clipboard's text: the subject, a blank line and the mail text.
std::string clipboard_text(std::string_view subject, std::string_view text);

}  // namespace tolvo::companion::feedback
