// The files card under a display against the stand-in bridge: the read at first show, the states
// after it, and another copy's mark.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Tolvo_Companion/app/desk/desk_testing.hpp"
#include "Tolvo_Companion/app/desk/files_card.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/platform/linux/words.hpp"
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
  // No button at all, and no text that sends the owner to macOS.
  void expect_nothing_of_macos() {
    EXPECT_TRUE(card_->findChildren<QPushButton*>().isEmpty());
    for (auto* l : card_->findChildren<QLabel*>())
      for (const char* mac : {"System Settings", "macOS", "Full Disk Access\u2026", "Privacy & Security"})
        EXPECT_FALSE(l->text().contains(QString::fromUtf8(mac))) << l->text().toStdString();
  }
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

// This system has no grant for the folders: the card reads them at once and says what the
// account can open, with no button to press and no macOS pane or command.
TEST_F(FilesView, ReadsTheFoldersWithNothingToAllow) {
  fake_.answer("GET /companion/folders", Canned{200, folders("allowed", "missing", "refused").dump(), 600ms});
  show();
  ASSERT_TRUE(wait([&] { return card_->files().busy(); }));
  QApplication::processEvents();
  EXPECT_TRUE(card_->findChild<QWidget*>("spinner")->isVisible());
  EXPECT_EQ(note().toStdString(), xdg::FilesWords::reading);
  EXPECT_EQ(states(), (std::vector<std::string>(3, std::string(xdg::FilesWords::not_read))));
  gui::save(*card_, "files-reading");
  idle();
  EXPECT_EQ(states(), (std::vector<std::string>{"Allowed", "Not on this Mac", "Not allowed"}));
  EXPECT_TRUE(icon_allowed("folder_Desktop"));
  EXPECT_FALSE(icon_allowed("folder_Documents"));
  EXPECT_EQ(note().toStdString(), xdg::FilesWords::refused);
  EXPECT_EQ(card_->findChild<QLabel*>("full_disk_why")->text().toStdString(), xdg::FilesWords::full_disk);
  EXPECT_FALSE(card_->findChild<QWidget*>("spinner")->isVisible());
  expect_nothing_of_macos();
  EXPECT_EQ(fake_.requests("GET /companion/folders").size(), 1u);
  gui::save(*card_, "files-refused");

  // Shown again after the folder's mode changed: read again, and the allowed line.
  fake_.answer("GET /companion/folders", Canned{200, folders("allowed", "missing", "allowed").dump()});
  card_->hide();
  show();
  ASSERT_TRUE(wait([&] { return note().toStdString() == xdg::FilesWords::allowed && requests_.in_flight() == 0; }));
  EXPECT_EQ(fake_.requests("GET /companion/folders").size(), 2u);
  EXPECT_TRUE(icon_allowed("folder_Documents"));
  expect_nothing_of_macos();
  gui::save(*card_, "files-allowed");
}

// A mark left by another copy changes nothing here: the folders are read as for a first run.
TEST_F(FilesView, AnotherCopysMarkIsReadOver) {
  host_.defaults.set(bridge_.bundle(), "files.asked", FilesAsked{"ABCDE12345", bridge_.bundle()}.encode());
  fake_.answer("GET /companion/folders", Canned{200, folders("allowed", "allowed", "allowed").dump()});
  show();
  ASSERT_TRUE(wait([&] { return card_->files().stage() == FA::Stage::asked && requests_.in_flight() == 0; }));
  idle();
  EXPECT_EQ(states(), (std::vector<std::string>{"Allowed", "Allowed", "Allowed"}));
  EXPECT_EQ(note().toStdString(), xdg::FilesWords::allowed);
  EXPECT_EQ(host_.defaults.get(bridge_.bundle(), "files.asked"), json(FilesAsked{"", bridge_.bundle()}.encode()));
  expect_nothing_of_macos();
}

}  // namespace
}  // namespace tolvo::companion
