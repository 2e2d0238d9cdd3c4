#pragma once
// Feedback pictures: redrawn on white as JPEG files within one picture's byte budget, added
// to a report up to its three, and the machine's model the report quotes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/feedback/feedback.hpp"

namespace tolvo::companion {

// Straight (not premultiplied) 8-bit RGBA rows, as the view decodes a picture.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4
};

namespace feedback {
// The first of the shrink steps whose JPEG file (no metadata) fits the budget; none when
// the picture is empty or no step fits.
std::optional<std::string> jpeg(const Pixels& p);
// Appends the offered pictures (none for an unreadable one) while the report has room; the
// note says how many could not be added, empty when all could.
void add(std::vector<FeedbackImage>& images, const std::vector<std::optional<Pixels>>& offered, std::string& note);
inline constexpr const char* kNoClipboardPicture =
    "The clipboard has no picture. Take a screenshot with Control-Shift-Command-4, then paste.";
// This machine's model from /sys/class/dmi/id/product_name, else "Mac".
std::string model();
}  // namespace feedback

}  // namespace tolvo::companion
