// The feedback report's texts, checks, body and preview.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/feedback/feedback.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
namespace fb = feedback;

std::vector<FeedbackImage> pictures(std::vector<size_t> sizes) {
  std::vector<FeedbackImage> out;
  for (size_t n : sizes) out.push_back({std::to_string(out.size()), std::string(n, 'x')});
  return out;
}

TEST(Feedback, CleanTitleAndSubject) {
  EXPECT_EQ(fb::clean(" \t\n\r\n "), "");
  EXPECT_EQ(fb::clean("\n\na\r\nb\rc\n\n  d\n\n"), "a\nb\nc\n\n  d");
  EXPECT_EQ(fb::title("   \n  Crash on wake \nmore"), "Crash on wake");
  EXPECT_EQ(fb::mail_subject(FeedbackKind::bug, "   \n  Crash on wake \nmore"), "Tolvo feedback (Bug): Crash on wake");
  EXPECT_EQ(fb::mail_subject(FeedbackKind::other, " \n\t "), "Tolvo feedback (Other)");
  EXPECT_EQ(kind_from("feature"), FeedbackKind::feature);
  EXPECT_EQ(kind_from("Bug"), std::nullopt);
}

TEST(Feedback, Problems) {
  std::string emoji = "\U0001F468\u200D\U0001F469";  // three scalars
  struct Case {
    std::string text;
    std::vector<size_t> images;
    std::optional<std::string> problem;
  } cases[] = {
      {" \n ", {}, "Write what happened first."},
      {std::string(10'000, 'a'), {}, std::nullopt},
      {std::string(10'001, 'a'), {}, "Keep it under 10,000 characters."},
      {std::string(9'998, 'a') + emoji, {}, "Keep it under 10,000 characters."},
      {"", {10, 10, 10, 10}, "Write what happened first."},
      {"x", {10, 10, 10, 10}, "Attach at most 3 pictures."},
      {"x", {699'051, 699'051, 699'051}, "The pictures are too big together."},
      {"x", {699'050, 699'050, 699'052}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(fb::problem(c.text, pictures(c.images)), c.problem) << c.text.size();
}

TEST(Feedback, DiagnosticsAndDevice) {
  EXPECT_EQ(fb::diagnostics("Tolvo Companion 0.3", "2.1", "Debian 12", "Mac", {std::string("2.0"), std::nullopt}),
            "Tolvo Companion 0.3\nDebian 12 \u00b7 Mac\nBridge 2.1\nComputer 1: Bridge 2.0\nComputer 2: version not known");
  EXPECT_EQ(fb::diagnostics("A", "  ", "S", "M", {std::string(" ")}), "A\nS \u00b7 M\nComputer 1: version not known");
  EXPECT_EQ(fb::diagnostics(std::string(4'001, 'a'), "", "S", "M", {}).size(), 4'000u);
  struct Case {
    std::string model, device;
  } cases[] = {{" Mac14,2 ", "Mac14,2"}, {"Mac", "Mac"}, {"MacBookPro18", "Mac"}, {"", "Mac"}, {"Mac14,2x", "Mac"}};
  for (const auto& c : cases) EXPECT_EQ(fb::device(c.model), c.device) << c.model;
}

TEST(Feedback, BodyPreviewAndFooters) {
  auto b = fb::body(FeedbackKind::bug, " it broke \n", std::nullopt, "Mac", pictures({3}));
  EXPECT_EQ(b, (json{{"kind", "bug"},
                     {"text", "it broke"},
                     {"diagnostics", ""},
                     {"device", "Mac"},
                     {"images", {{{"type", "image/jpeg"}, {"data", "eHh4"}}}}}));
  EXPECT_EQ(fb::body(FeedbackKind::other, "x", "d", "Mac", {})["images"], json::array());
  EXPECT_EQ(fb::preview(FeedbackKind::feature, "", std::string(""), "Mac", {}),
            "Kind: Feature request\nFrom: Mac\n\n(nothing written yet)\n\nDiagnostics: not included");
  EXPECT_EQ(fb::preview(FeedbackKind::bug, "hi", std::string("A\nB"), "Mac", pictures({1'200'000, 100'000})),
            "Kind: Bug\nFrom: Mac\n\nhi\n\nDiagnostics:\nA\nB\n\nPictures: 2, 1.3 MB together");
  EXPECT_EQ(fb::mail_body(FeedbackKind::bug, "hi", std::nullopt, "Mac"),
            "Kind: Bug\nFrom: Mac\n\nhi\n\nDiagnostics: not included");
  EXPECT_EQ(fb::footer(fb::Went::mail, true, false), "Exactly this, by Mail, with the pictures attached.");
  EXPECT_EQ(fb::footer(std::nullopt, false, false), "Exactly this, by the clipboard, with the pictures attached.");
  EXPECT_EQ(fb::footer(std::nullopt, true, false), fb::kFooterRelay);
  EXPECT_TRUE(fb::shows_sharing_off(std::nullopt, false));
  EXPECT_FALSE(fb::shows_sharing_off(fb::Went::clipboard, false));
}

TEST(Feedback, Scaled) {
  EXPECT_EQ(fb::scaled(4000, 3000, 1600), std::make_pair(1600.0, 1200.0));
  EXPECT_EQ(fb::scaled(5000, 2, 1600), std::make_pair(1600.0, 1.0));
  EXPECT_EQ(fb::scaled(800, 600, 1600), std::make_pair(800.0, 600.0));
  EXPECT_EQ(fb::scaled(1, 5000, 640), std::make_pair(1.0, 640.0));
}

}  // namespace
}  // namespace tolvo::companion

#include <turbojpeg.h>

#include <random>

#include "Tolvo_Companion/core/feedback/pictures.hpp"

namespace tolvo::companion {
namespace {

Pixels noisy(int w, int h) {
  Pixels p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  std::mt19937 rng(7);
  for (size_t i = 0; i < p.rgba.size(); i += 4) {
    for (int c = 0; c < 3; ++c) p.rgba[i + size_t(c)] = uint8_t(rng());
    p.rgba[i + 3] = 255;
  }
  // The left quarter is fully transparent.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w / 4; ++x) p.rgba[(size_t(y) * size_t(w) + size_t(x)) * 4 + 3] = 0;
  return p;
}

TEST(FeedbackPictures, ANoisyPhotoFitsOnWhiteWithoutMetadata) {
  auto file = feedback::jpeg(noisy(4000, 3000));
  ASSERT_TRUE(file);
  EXPECT_LE(file->size(), feedback::kImageBudget);
  EXPECT_EQ(file->find("\xFF\xE1"), std::string::npos);  // no APP1 (Exif or XMP) segment
  tjhandle d = tjInitDecompress();
  int w = 0, h = 0, sub = 0, space = 0;
  ASSERT_EQ(tjDecompressHeader3(d, reinterpret_cast<const unsigned char*>(file->data()), file->size(), &w, &h, &sub,
                                &space),
            0);
  EXPECT_EQ(w * 3, h * 4);
  EXPECT_LE(w, 1600);
  std::vector<unsigned char> rgb(size_t(w) * size_t(h) * 3);
  ASSERT_EQ(tjDecompress2(d, reinterpret_cast<const unsigned char*>(file->data()), file->size(), rgb.data(), w, 0, h,
                          TJPF_RGB, 0),
            0);
  tjDestroy(d);
  size_t at = (size_t(h / 2) * size_t(w) + size_t(w / 10)) * 3;
  for (int c = 0; c < 3; ++c) EXPECT_GE(rgb[at + size_t(c)], 245) << c;
}

TEST(FeedbackPictures, AddKeepsThreeAndCountsFailures) {
  Pixels small{300, 200, std::vector<uint8_t>(300 * 200 * 4, 128)};
  std::vector<FeedbackImage> images;
  std::string note;
  feedback::add(images, {small, std::nullopt, small}, note);
  EXPECT_EQ(images.size(), 2u);
  EXPECT_EQ(note, "One picture could not be added.");
  EXPECT_NE(images[0].id, images[1].id);
  feedback::add(images, {std::nullopt, Pixels{}, small, small}, note);
  EXPECT_EQ(images.size(), 3u);
  EXPECT_EQ(note, "2 pictures could not be added.");
  EXPECT_FALSE(feedback::model().empty());
}

}  // namespace
}  // namespace tolvo::companion
