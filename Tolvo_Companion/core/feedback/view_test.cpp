// What the feedback window shows for each phase and form, read without a display.
#include <gtest/gtest.h>

#include "Tolvo_Companion/core/feedback/view.hpp"

namespace tolvo::companion {
namespace {

namespace fb = feedback;
using PK = fb::Phase::Kind;
using Tone = fb::Status::Tone;

TEST(FeedbackView, StatusCloseAndSendByPhase) {
  struct Case {
    fb::Phase phase;
    std::string text;
    bool can_mail;
    Tone tone;
    std::string status, fallback, close;
    bool send;
  } cases[] = {
      {{PK::writing, ""}, "", false, Tone::none, "", "", "Cancel", false},  // an empty form shows no complaint
      {{PK::writing, ""}, " \n ", false, Tone::none, "", "", "Cancel", false},
      {{PK::writing, ""}, std::string(10'001, 'a'), false, Tone::accent, "Keep it under 10,000 characters.", "", "Cancel",
       false},
      {{PK::writing, ""}, "ok", false, Tone::none, "", "", "Cancel", true},
      {{PK::sending, ""}, "ok", false, Tone::dim, fb::kSending, "", "Cancel", false},
      {{PK::sent, ""}, "ok", false, Tone::good, fb::kSentToLinear, "", "Done", false},
      {{PK::copied, ""}, "ok", false, Tone::good, fb::kCopied, "", "Done", false},
      {{PK::mailed, ""}, "ok", true, Tone::good, fb::kMailed, "", "Done", false},
      {{PK::failed, "No."}, "ok", true, Tone::accent, "No.", fb::kMailInstead, "Cancel", true},
      {{PK::failed, "No."}, "ok", false, Tone::accent, "No.", fb::kCopyInstead, "Cancel", true},
  };
  for (const auto& c : cases) {
    fb::Form f;
    f.text = c.text;
    f.phase = c.phase;
    auto st = fb::status(f, c.can_mail);
    EXPECT_EQ(st.tone, c.tone) << c.status;
    EXPECT_EQ(st.text, c.status);
    EXPECT_EQ(st.fallback, c.fallback) << c.status;
    EXPECT_EQ(fb::close_label(f), c.close) << c.status;
    EXPECT_EQ(fb::send_enabled(f), c.send) << c.status;
  }
  EXPECT_EQ(fb::send_label(true, true), fb::kSendToLinear);
  EXPECT_EQ(fb::send_label(false, true), fb::kMailButton);
  EXPECT_EQ(fb::send_label(false, false), fb::kCopyButton);
}

TEST(FeedbackView, OutcomesWentAndReset) {
  using OK = fb::Outcome::Kind;
  EXPECT_EQ(fb::after({OK::sent, ""}), (fb::Phase{PK::sent, ""}));
  EXPECT_EQ(fb::after({OK::off, ""}), (fb::Phase{PK::failed, fb::kNotSetUp}));
  EXPECT_EQ(fb::after({OK::refused, "The relay did not answer."}), (fb::Phase{PK::failed, "The relay did not answer."}));
  fb::Form f;
  EXPECT_EQ(f.went(), std::nullopt);
  f.phase = {PK::mailed, ""};
  EXPECT_EQ(f.went(), fb::Went::mail);
  f.phase = {PK::failed, "x"};
  EXPECT_EQ(f.went(), std::nullopt);
  f.kind = FeedbackKind::other;
  f.text = "t";
  f.images.push_back({"a", "j"});
  f.include_diagnostics = false;
  f.diagnostics = "Tolvo Companion 1.2";
  f.note = "n";
  EXPECT_EQ(f.sent_diagnostics(), std::nullopt);
  f.reset();
  EXPECT_EQ(f.kind, FeedbackKind::bug);
  EXPECT_TRUE(f.text.empty() && f.images.empty() && f.note.empty());
  EXPECT_EQ(f.phase.kind, PK::writing);
  EXPECT_EQ(f.sent_diagnostics(), "Tolvo Companion 1.2") << "the diagnostics text stays";
  EXPECT_EQ(fb::text_title(FeedbackKind::feature), "What you would like");
  EXPECT_TRUE(fb::sharing_off_text(true).ends_with("Mail sends this report from your own account instead."));
  EXPECT_TRUE(fb::sharing_off_text(false).ends_with("Copy puts this report on the clipboard to send yourself."));
  EXPECT_EQ(fb::remove_label(0), "Remove picture 1");
}

}  // namespace
}  // namespace tolvo::companion
