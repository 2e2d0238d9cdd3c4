#pragma once
// The feedback report's model: its kinds, limits and texts, and the pure functions that
// clean and check the text and build the diagnostics, the request body, the preview, the
// mail texts and the footers. Nothing here does input or output.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvo::companion {

enum class FeedbackKind { bug, feature, other };
std::string_view kind_id(FeedbackKind k);
std::string_view kind_title(FeedbackKind k);
std::optional<FeedbackKind> kind_from(std::string_view id);

struct FeedbackImage {
  std::string id;    // a new random identifier for every picture
  std::string data;  // the whole JPEG file
  std::string type = "image/jpeg";
  bool operator==(const FeedbackImage&) const = default;
};

namespace feedback {
inline constexpr const char* kPath = "/companion/feedback";
inline constexpr size_t kMaxImages = 3;
inline constexpr size_t kMaxImageBytes = 2'097'152;
inline constexpr size_t kMaxText = 10'000;
inline constexpr size_t kMaxDiagnostics = 4'000;
inline constexpr size_t kImageBudget = kMaxImageBytes / kMaxImages;
inline constexpr std::pair<double, double> kShrinkSteps[] = {{1600, 0.7}, {1280, 0.6}, {1024, 0.5}, {800, 0.45}, {640, 0.4}};

inline constexpr const char* kNotSent = "The report was not sent. Try again, or send it by mail.";
inline constexpr const char* kSendToLinear = "Send to Linear";
inline constexpr const char* kSentToLinear = "Sent to the developer's Linear. Thank you.";
inline constexpr const char* kMailButton = "Mail Developer";
inline constexpr const char* kCopyButton = "Copy to Clipboard";
inline constexpr const char* kMailInstead = "Mail the developer instead";
inline constexpr const char* kCopyInstead = "Copy to the clipboard instead";
inline constexpr const char* kStoppedBySharingOff = "Stopped. If it had already reached the relay, it may have been filed.";
inline constexpr const char* kFooterRelay =
    "Exactly this, through the Tolvo relay as this Mac, which files it for the developer in Linear. The relay adds a "
    "short code that groups your reports; it names no one.";
inline constexpr const char* kNotPaired =
    "The relay takes reports only from a Mac with a phone paired. Send it by mail instead.";

enum class Went { relay, mail, clipboard };

// Line ends made "\n", white space and line ends trimmed from both ends.
std::string clean(std::string_view text);
// The first line that is not blank, trimmed; empty when none.
std::string title(std::string_view text);
// The first reason the report cannot go yet, as a sentence; none when it may.
std::optional<std::string> problem(std::string_view text, const std::vector<FeedbackImage>& images);
std::string diagnostics(std::string_view app, std::string_view bridge, std::string_view system, std::string_view model,
                        const std::vector<std::optional<std::string>>& computers);
// The model when it reads like "Mac14,2", else "Mac".
std::string device(std::string_view model);
nlohmann::json body(FeedbackKind kind, std::string_view text, const std::optional<std::string>& diagnostics,
                    std::string_view device, const std::vector<FeedbackImage>& images);
std::string preview(FeedbackKind kind, std::string_view text, const std::optional<std::string>& diagnostics,
                    std::string_view device, const std::vector<FeedbackImage>& images);
std::string mail_subject(FeedbackKind kind, std::string_view text);
std::string mail_body(FeedbackKind kind, std::string_view text, const std::optional<std::string>& diagnostics,
                      std::string_view device);
std::string footer_by(bool mail);
std::string footer(std::optional<Went> went, bool consent_allows, bool can_mail);
bool shows_sharing_off(std::optional<Went> went, bool consent_allows);
std::pair<double, double> scaled(double width, double height, double side);
// Decimal file size: "812 bytes", "12 KB", "1.3 MB".
std::string byte_count(uint64_t bytes);
}  // namespace feedback

}  // namespace tolvo::companion
