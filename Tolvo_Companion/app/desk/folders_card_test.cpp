// The folders card under a display against the stand-in bridge, the chooser answered here.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "Tolvo_Companion/app/desk/cards.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/app/desk/desk_testing.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;
using testing::wait;


class FoldersView : public testing::DeskFixture {
 protected:
  FoldersView() {
    card_.resize(560, 400);
    card_.show();
  }
  ~FoldersView() override { use_folder_chooser({}); }
  void load() {
    size_t n = fake_.requests("GET /companion/acp/projects").size();
    card_.bridge_changed();
    await("GET /companion/acp/projects", n);
  }
  QLabel* label(const char* name) { return card_.findChild<QLabel*>(name); }
  QPushButton* add() { return card_.findChild<QPushButton*>("add"); }

  FoldersCard card_{ctx_, nullptr};
};

TEST_F(FoldersView, NotLoadedThenNoThreadsNote) {
  EXPECT_FALSE(add()->isEnabled());
  EXPECT_TRUE(label("empty")->isHidden());
  EXPECT_TRUE(label("note")->isHidden());
  gui::save(card_, "not-loaded");
  fake_.answer("GET /companion/acp/projects", Canned{503, R"({"message":"This computer runs no ACP agents."})"});
  load();
  EXPECT_TRUE(add()->isEnabled());
  EXPECT_EQ(label("note")->text(), "This computer runs no ACP agents.");
  EXPECT_TRUE(label("empty")->isHidden());
  gui::save(card_, "no-threads");
}

TEST_F(FoldersView, AddRefusedShowsTheReasonAndRowsFollowTheList) {
  std::string home = QDir::homePath().toStdString();
  fake_.answer("GET /companion/acp/projects",
               {Canned{200, R"({"projects":[]})"},
                Canned{200, json({{"projects", {{{"id", "1"}, {"path", home + "/proj"}, {"name", ""}}}}}).dump()}});
  load();
  EXPECT_FALSE(label("empty")->isHidden());
  int asked = 0;
  use_folder_chooser([&](QWidget*) -> std::optional<std::string> {
    ++asked;
    return asked == 1 ? std::nullopt : std::optional<std::string>("/");
  });
  QTest::mouseClick(add(), Qt::LeftButton);  // cancelled: nothing sent
  EXPECT_TRUE(fake_.requests("POST /companion/acp/projects").empty());
  fake_.answer("POST /companion/acp/projects", Canned{403, R"({"message":"That folder holds your home folder."})"});
  QTest::mouseClick(add(), Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return label("note")->text() == "That folder holds your home folder." && !card_.folders().busy(); }));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/acp/projects")[0].body), json({{"path", "/"}}));
  EXPECT_EQ(fake_.requests("GET /companion/acp/projects").size(), 2u);  // read again after the refusal
  auto* row = card_.findChild<QWidget*>("folder_1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->findChild<QLabel*>("title")->text(), "proj");
  EXPECT_EQ(row->findChild<QLabel*>("path")->text(), "~/proj");
  EXPECT_EQ(row->findChild<QLabel*>("path")->toolTip().toStdString(), home + "/proj");
  gui::save(card_, "refused");

  QTest::mouseClick(row->findChild<QPushButton*>("remove"), Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return card_.alert() != nullptr; }));
  EXPECT_EQ(card_.alert()->informativeText().toStdString(),
            "Your iPhone stops offering ~/proj for new direct threads. The folder and its files stay, and so do the "
            "threads already in it.");
  EXPECT_EQ(card_.alert()->defaultButton()->text(), "Cancel");
  fake_.answer("POST /companion/acp/projects/remove", Canned{204, ""});
  QTest::mouseClick(card_.alert()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
  ASSERT_TRUE(fake_.wait_for("POST /companion/acp/projects/remove", 1));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/acp/projects/remove")[0].body), json({{"id", "1"}}));
}

}  // namespace
}  // namespace tolvo::companion
