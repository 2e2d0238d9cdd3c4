// The files card under a display against the stand-in bridge: first run, an ask in progress,
// the states after it, another copy's identity and the Full Disk Access question.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Tolvo_Companion/app/desk/desk_testing.hpp"
#include "Tolvo_Companion/app/desk/files_card.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::wait;
using namespace std::chrono_literals;
namespace FA = FilesAccess;

json folders(const char* downloads, const char* desktop, const char* documents) {
  return {{"folders",
           {{{"name", "Downloads"}, {"path", "/h/Downloads"}, {"state", downloads}},
            {{"name", "Desktop"}, {"path", "/h/Desktop"}, {"state", desktop}},
            {{"name", "Documents"}, {"path", "/h/Documents"}, {"state", documents}}}}};
}

class FilesView : public testing::DeskFixture {
 protected:
  FilesView() { card_ = std::make_unique<FilesCard>(ctx_, nullptr); }
  void show() {
    card_->resize(560, 420);
    card_->show();
    QApplication::processEvents();
  }
  QPushButton* button() { return card_->findChild<QPushButton*>("button"); }
  QString note() { return card_->findChild<QLabel*>("note")->text(); }
  std::vector<std::string> states() {
    std::vector<std::string> out;
    for (const char* name : {"folder_Downloads", "folder_Desktop", "folder_Documents"}) {
      auto* r = card_->findChild<QWidget*>(name);
      out.push_back(r ? r->findChild<QLabel*>("state")->text().toStdString() : "(none)");
    }
    return out;
  }
  bool icon_allowed(const char* name) {
    return card_->findChild<QWidget*>(name)->findChild<QLabel*>("icon")->property("allowed").toBool();
  }
  void idle() {
    ASSERT_TRUE(wait([&] { return !card_->files().busy() && requests_.in_flight() == 0; }));
    QApplication::processEvents();
  }
  std::unique_ptr<FilesCard> card_;
};

TEST_F(FilesView, FirstRunAskThenStates) {
  show();
  idle();
  EXPECT_TRUE(fake_.requests("GET /companion/folders").empty());  // never asked: nothing read
  EXPECT_EQ(button()->text(), "Allow\u2026");
  EXPECT_EQ(button()->toolTip().toStdString(), FA::ask_help);
  EXPECT_EQ(note().toStdString(), FA::why);
  EXPECT_EQ(states(), (std::vector<std::string>{"Not asked yet", "Not asked yet", "Not asked yet"}));
  EXPECT_FALSE(icon_allowed("folder_Desktop"));
  gui::save(*card_, "files-first-run");

  fake_.answer("GET /companion/folders", Canned{200, folders("allowed", "missing", "refused").dump(), 600ms});
  QTest::mouseClick(button(), Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return card_->files().busy(); }));
  QApplication::processEvents();
  EXPECT_FALSE(button()->isEnabled());
  EXPECT_TRUE(card_->findChild<QWidget*>("spinner")->isVisible());
  EXPECT_EQ(note().toStdString(), FA::asking);
  gui::save(*card_, "files-asking");
  idle();
  EXPECT_EQ(states(), (std::vector<std::string>{"Allowed", "Not on this Mac", "Not allowed"}));
  EXPECT_TRUE(icon_allowed("folder_Desktop"));
  EXPECT_EQ(button()->text(), "Open Settings");
  EXPECT_EQ(button()->toolTip().toStdString(), FA::settings_help);
  EXPECT_EQ(note().toStdString(), FA::refused_help);
  EXPECT_FALSE(card_->findChild<QWidget*>("spinner")->isVisible());
  gui::save(*card_, "files-refused");

  // "Open Settings" leads to a pane this system does not have: nothing opens, nothing is asked.
  size_t reads = fake_.requests("GET /companion/folders").size();
  QTest::mouseClick(button(), Qt::LeftButton);
  QApplication::processEvents();
  EXPECT_EQ(fake_.requests("GET /companion/folders").size(), reads);
  EXPECT_TRUE(host_.opener.opened.empty());

  // Shown again after the owner allowed the rest: no button, the allowed line.
  fake_.answer("GET /companion/folders", Canned{200, folders("allowed", "missing", "allowed").dump()});
  card_->hide();
  show();
  ASSERT_TRUE(wait([&] { return !button()->isVisible() && requests_.in_flight() == 0; }));
  EXPECT_EQ(note().toStdString(), FA::allowed_line);
  EXPECT_TRUE(icon_allowed("folder_Documents"));
  gui::save(*card_, "files-allowed");
}

TEST_F(FilesView, AnotherCopyAsksAgain) {
  host_.defaults.set(bridge_.bundle(), "files.asked", FilesAsked{"ABCDE12345", bridge_.bundle()}.encode());
  fake_.answer("GET /companion/folders", Canned{200, folders("allowed", "allowed", "allowed").dump()});
  show();
  idle();
  EXPECT_EQ(button()->text(), "Ask again");
  EXPECT_EQ(note().toStdString(), FA::ask_again_line);
  EXPECT_EQ(states(), (std::vector<std::string>{"Not asked yet", "Not asked yet", "Not asked yet"}));
  EXPECT_TRUE(fake_.requests("GET /companion/folders").empty());
  gui::save(*card_, "files-ask-again");
}

TEST_F(FilesView, FullDiskAccessQuestion) {
  show();
  auto* fd = card_->findChild<QPushButton*>("full_disk");
  EXPECT_EQ(fd->text(), "Full Disk Access\u2026");
  EXPECT_EQ(fd->toolTip().toStdString(), FA::full_disk_warning);
  EXPECT_EQ(card_->findChild<QLabel*>("full_disk_why")->text().toStdString(), FA::full_disk_why);
  QTest::mouseClick(fd, Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return card_->alert() && card_->alert()->isVisible(); }));
  EXPECT_EQ(card_->alert()->text(), "Open Full Disk Access?");
  EXPECT_EQ(card_->alert()->informativeText().toStdString(), FA::full_disk_warning);
  EXPECT_EQ(card_->alert()->defaultButton()->text(), "Cancel");
  gui::save(*card_->alert(), "files-full-disk");
  QTest::keyClick(card_->alert(), Qt::Key_Return);
  ASSERT_TRUE(wait([&] { return !card_->alert(); }));
  EXPECT_TRUE(host_.opener.opened.empty());
}

}  // namespace
}  // namespace tolvo::companion
