// The desk's updates row and its question under a display, over a recording update side.
#include <gtest/gtest.h>

#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Tolvo_Companion/app/desk/desk_testing.hpp"
#include "Tolvo_Companion/app/desk/desk_view.hpp"

namespace tolvo::companion {
namespace {

using testing::wait;

// Records the calls; dismiss and install clear the prompt as the real side does.
struct Recording : UpdateArea::Side {
  UpdateArea& b;
  std::vector<std::string> calls;
  explicit Recording(UpdateArea& area) : b(area) {}
  void check(bool manual) override { calls.push_back(manual ? "check manual" : "check"); }
  void dismiss() override {
    calls.push_back("dismiss");
    b.set(&UpdateState::update_prompt, false);
  }
  void install() override { calls.push_back("install"); }
  void relaunch() override { calls.push_back("relaunch"); }
};

class DeskUpdates : public testing::DeskFixture {
 protected:
  DeskUpdates() {
    updates_.set_side(&recording_);
    follow_ = updates_.follow([this] {
      if (desk_) desk_->update_from_bridge();
    });
    desk_ = std::make_unique<DeskView>(ctx_, theme_, "Version 0.21.0");
    desk_->show();
  }
  ~DeskUpdates() override {
    follow_.end();
    updates_.set_side(nullptr);
  }
  template <class T>
  void set(T UpdateState::*f, T v) {
    updates_.set(f, std::move(v));
    QApplication::processEvents();
  }
  void open_question() {
    ASSERT_TRUE(wait([&] { return desk_->update_alert() && desk_->update_alert()->isVisible(); }));
  }

  Recording recording_{updates_};
  ThemeStore theme_{host_.defaults, "desk.test"};
  std::unique_ptr<DeskView> desk_;
};

TEST_F(DeskUpdates, RowButtonsFollowTheLink) {
  EXPECT_FALSE(desk_->update_button()->isVisible());
  ASSERT_TRUE(desk_->check_button()->isEnabled());
  desk_->check_button()->click();
  EXPECT_EQ(recording_.calls, std::vector<std::string>{"check manual"});

  set(&UpdateState::update_ready, std::string("0.22.0"));
  set(&UpdateState::update_note, std::string("Version 0.22.0 is ready."));
  EXPECT_TRUE(desk_->update_button()->isVisible());
  EXPECT_EQ(desk_->element(desk::Element::updates)->findChild<QLabel*>("update_note")->text(), "Version 0.22.0 is ready.");
  set(&UpdateState::update_busy, true);
  EXPECT_FALSE(desk_->update_button()->isEnabled());
  EXPECT_FALSE(desk_->check_button()->isEnabled());
  set(&UpdateState::update_busy, false);
  EXPECT_TRUE(desk_->update_button()->isEnabled());
  EXPECT_TRUE(desk_->check_button()->isEnabled());
}

TEST_F(DeskUpdates, TheQuestionAsksAndEachAnswerEndsIt) {
  set(&UpdateState::update_ready, std::string("0.22.0"));
  // The row's Update only asks.
  desk_->update_button()->click();
  EXPECT_TRUE(updates_.state().update_prompt);
  open_question();
  QMessageBox* box = desk_->update_alert();
  EXPECT_EQ(box->text(), "Update Tolvo Companion?");
  EXPECT_EQ(box->informativeText(),
            "Version 0.22.0 replaces this copy. Phones disconnect for a moment, then the companion reopens.");
  EXPECT_EQ(box->defaultButton()->text(), "Not now");
  gui::save(*box, "update-question");
  EXPECT_TRUE(recording_.calls.empty());
  // Not now (the default): dismissed, closed.
  QTest::keyClick(box, Qt::Key_Return);
  ASSERT_TRUE(wait([&] { return !desk_->update_alert(); }));
  EXPECT_EQ(recording_.calls, std::vector<std::string>{"dismiss"});
  EXPECT_FALSE(updates_.state().update_prompt);

  // The check's prompt asks again; Update installs and clears the prompt.
  set(&UpdateState::update_prompt, true);
  open_question();
  QTest::mouseClick(desk_->update_alert()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return !desk_->update_alert(); }));
  EXPECT_EQ(recording_.calls, (std::vector<std::string>{"dismiss", "install"}));
  EXPECT_FALSE(updates_.state().update_prompt);

  // A prompt the link takes back closes the question without an answer.
  set(&UpdateState::update_prompt, true);
  open_question();
  set(&UpdateState::update_prompt, false);
  ASSERT_TRUE(wait([&] { return !desk_->update_alert(); }));
  EXPECT_EQ(recording_.calls, (std::vector<std::string>{"dismiss", "install"}));
}

}  // namespace
}  // namespace tolvo::companion
