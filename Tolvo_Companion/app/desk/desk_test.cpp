// The desk window under a display, against the stand-in bridge for exact answers: its column,
// the name row, the tile, the phone rows and their alerts, with screenshots light and dark.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QToolButton>

#include "Tolvo_Companion/app/desk/desk_view.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "Tolvo_Companion/app/desk/desk_testing.hpp"
#include "Tolvo_Companion/core/crash/reporter.hpp"
#include "Tolvo_Companion/core/text/words.hpp"
#include "Tolvo_Companion/core/wire/wire.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using desk::Element;
using nlohmann::json;
using testing::Canned;
using testing::FakeBridge;
using testing::wait;
using namespace std::chrono_literals;


// A card in each place the column has, so that a full column can be checked.
const bool cards = [] {
  for (const char* name : {"People", "Screen", "Files access", "Sandboxes", "Accounts", "Auto-resume",
                           "Computers", "Remote desktops", "Privacy"})
    register_card({0, name, [name](ShellContext&, QWidget* p) { return new QLabel(name, p); }});
  return true;
}();

json phone(std::string id, std::string role, std::string name = "Pixel") {
  return {{"id", id}, {"role", role}, {"name", name}};
}

class Desk : public testing::DeskFixture {
 protected:
  Desk() {
    fake_.answer("GET /healthz", Canned{200, "ok"});
    fake_.answer("GET /local/joins", Canned{200, R"({"pending":[]})"});
    status(json::object());
    follow_ = bridge_.follow([this] {
      if (desk_) desk_->update_from_bridge();
    });
    people_follow_ = people_.follow([this] {
      if (desk_) desk_->update_from_bridge();
    });
    desk_ = std::make_unique<DeskView>(ctx_, theme_, "Version 1.4 (52)");
  }
  ~Desk() override {
    follow_.end();
    people_follow_.end();
  }
  // The status the bridge answers from now on, over a plain one.
  void status(json extra) {
    if (extra.is_null()) extra = json::object();
    json s = {{"name", "Studio"}, {"on", false}, {"line", "Remote control is on for this Wi-Fi."}, {"phones", json::array()}};
    s.update(extra);
    fake_.answer("GET /companion/status", Canned{200, s.dump()});
  }
  void read() {
    size_t n = fake_.requests("GET /companion/status").size();
    bridge_.spawn(bridge_.refresh());
    await("GET /companion/status", n);
  }
  QString label(Element e) { return desk_->element(e)->findChild<QLabel*>() ? desk_->element(e)->findChild<QLabel*>()->text() : qobject_cast<QLabel*>(desk_->element(e))->text(); }
  template <class T = QPushButton>
  T* in(const char* phone_id, const char* name) {
    auto* row = desk_->findChild<QWidget*>(QString("phone_") + phone_id);
    return row ? row->findChild<T*>(name) : nullptr;
  }
  void shoot(const std::string& name) {
    for (bool dark : {false, true}) {
      theme_.set_scheme(dark ? Appearance::dark : Appearance::light);
      desk_->update_from_bridge();
      QApplication::processEvents();
      gui::save(*desk_, name + (dark ? "-dark" : "-light"));
      gui::save(*desk_->panel(), name + "-column" + (dark ? "-dark" : "-light"));
    }
  }

  ThemeStore theme_{host_.defaults, "desk.test"};
  std::unique_ptr<DeskView> desk_;
};

TEST_F(Desk, WindowAndColumnInOrder) {
  EXPECT_EQ(desk_->windowTitle(), "Remote control");
  EXPECT_EQ(desk_->size(), QSize(760, 920));
  EXPECT_EQ(desk_->minimumSize(), QSize(640, 780));
  desk_->show();
  read();
  auto bare = desk_->shown();
  EXPECT_EQ(bare, desk::column({people_.state(), "", ""}));
  EXPECT_TRUE(desk_->element(Element::phones)->findChild<QWidget*>("empty")->isVisible());
  EXPECT_LE(desk_->panel()->width(), 560);
  shoot("empty");

  people_.read_joins = [](std::string_view) {
    JoinRequest r;
    r.id = "j";
    r.name = "  ";
    return std::optional<People::JoinLists>(People::JoinLists{{r}, {}});
  };
  status({{"on", true}, {"phones", {phone("a", "owner"), phone("b", "member", ""), phone("g", "guest", "Guest")}}});
  read();
  ASSERT_TRUE(wait([&] { return !people_.state().joins.empty(); }));
  QApplication::processEvents();
  EXPECT_EQ(desk_->element(Element::join_requests)->findChild<QLabel*>("joins")->text(), "Someone is waiting to join.");
  auto shown = desk_->shown();
  EXPECT_EQ(shown, desk::column({people_.state(), "", ""}));
  EXPECT_FALSE(desk_->element(Element::phones)->findChild<QWidget*>("empty")->isVisible());
  // The only owner cannot be made a member; the nameless member is "iPhone" and can be made owner.
  ASSERT_TRUE(in("a", "make_member"));
  EXPECT_FALSE(in("a", "make_member")->isEnabled());
  EXPECT_TRUE(in("b", "make_owner") && in("b", "make_owner")->isEnabled());
  EXPECT_TRUE(in<QToolButton>("g", "extend"));
  EXPECT_FALSE(in("g", "make_owner"));
  shoot("phones");
}

TEST_F(Desk, StripeAndIndicatorFollowOn) {
  desk_->show();
  theme_.set_scheme(Appearance::light);
  read();
  auto pixel = [&](QWidget* w, QPoint at) { return w->grab().toImage().pixelColor(at); };
  QColor accent = qcolor(theme_.ink().resolve(Role::accent, false));
  QColor line = qcolor(theme_.ink().resolve(Role::line, false));
  QPoint stripe = desk_->panel()->stripe().center();
  QPoint dot = desk_->tile()->indicator().center();
  EXPECT_EQ(pixel(desk_->panel(), stripe), line);
  EXPECT_EQ(pixel(desk_->tile(), dot), line);
  status({{"on", true}});
  read();
  EXPECT_EQ(pixel(desk_->panel(), stripe), accent);
  EXPECT_EQ(pixel(desk_->tile(), dot), accent);
}

TEST_F(Desk, TileAsksAndFlipsOnlyWithTheStatus) {
  desk_->show();
  read();
  fake_.answer("POST /companion/remote", Canned{204, ""});
  size_t reads = fake_.requests("GET /companion/status").size();
  QTest::mouseClick(desk_->tile(), Qt::LeftButton);
  EXPECT_FALSE(desk_->tile()->isChecked());  // never ahead of the bridge
  ASSERT_TRUE(fake_.wait_for("POST /companion/remote", 1));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/remote")[0].body), json({{"on", true}}));
  ASSERT_TRUE(wait([&] { return fake_.requests("GET /companion/status").size() > reads && requests_.in_flight() == 0; }));
  QApplication::processEvents();
  EXPECT_FALSE(desk_->tile()->isChecked());  // the bridge still says off
  EXPECT_EQ(desk_->tile()->toolTip().toStdString(), desk::RemoteWords::help(false));
}

TEST_F(Desk, Rename) {
  desk_->show();
  read();
  auto* rename = desk_->findChild<QPushButton*>("rename");
  auto* save = desk_->findChild<QPushButton*>("save");
  QTest::mouseClick(rename, Qt::LeftButton);
  ASSERT_TRUE(desk_->renaming());
  EXPECT_EQ(desk_->name_field()->text(), "Studio");

  desk_->name_field()->setText("  \n ");
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return label(Element::rename_note) == "Type a name first."; }));
  EXPECT_TRUE(desk_->renaming());
  EXPECT_TRUE(fake_.requests("POST /companion/name").empty());

  fake_.answer("POST /companion/name", {Canned{200, "{}"}, Canned{204, ""}});
  desk_->name_field()->setText(" Den ");
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return label(Element::rename_note) == "That name was not saved."; }));
  EXPECT_TRUE(desk_->renaming());
  EXPECT_EQ(desk_->name_field()->text(), " Den ");
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/name")[0].body), json({{"name", "Den"}}));
  shoot("rename-refused");

  status({{"name", "Den"}});
  QTest::mouseClick(save, Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return !desk_->renaming(); }));
  EXPECT_EQ(desk_->findChild<QLabel*>("name")->text(), "Den");
  EXPECT_TRUE(desk_->element(Element::rename_note)->isHidden());
}

TEST_F(Desk, RemoveAlert) {
  desk_->show();
  status({{"phones", {phone("a", "owner")}}});
  read();
  auto open_alert = [&] {
    QTest::mouseClick(in("a", "remove"), Qt::LeftButton);
    EXPECT_FALSE(desk_->alert());  // set on the next turn of the loop
    EXPECT_TRUE(wait([&] { return desk_->alert() && desk_->alert()->isVisible(); }));
  };
  open_alert();
  EXPECT_EQ(desk_->alert()->text(), "Remove this iPhone?");
  EXPECT_EQ(desk_->alert()->informativeText(),
            "Its approval ends now, and this Mac has no owner until you show the owner setup code here.");
  EXPECT_EQ(desk_->alert()->defaultButton()->text(), "Cancel");
  gui::save(*desk_->alert(), "remove-alert");
  QTest::keyClick(desk_->alert(), Qt::Key_Return);
  ASSERT_TRUE(wait([&] { return !desk_->alert(); }));
  QApplication::processEvents();
  EXPECT_TRUE(fake_.requests("POST /companion/phone").empty());

  fake_.answer("POST /companion/phone", Canned{503, R"({"error":"busy"})"});
  open_alert();
  QTest::mouseClick(desk_->alert()->findChild<QPushButton*>("confirm"), Qt::LeftButton);
  ASSERT_TRUE(fake_.wait_for("POST /companion/phone", 1));
  EXPECT_EQ(json::parse(fake_.requests("POST /companion/phone")[0].body), json({{"id", "a"}}));
  ASSERT_TRUE(wait([&] { return label(Element::phone_note) == "That iPhone is still approved. Try again in a moment."; }));
  EXPECT_TRUE(desk_->element(Element::phone_note)->isVisible());
  shoot("phone-note");
}

// New owners made elsewhere show one line each with the people area's wording; "Dismiss" takes
// lines and button away at once and keeps them as seen.
TEST_F(Desk, OwnerNoticesAndDismiss) {
  desk_->show();
  auto t0 = std::chrono::system_clock::now();
  people_.wall = [&] { return t0; };
  auto owner = [](const std::string& id, std::chrono::system_clock::time_point since) {
    return json{{"id", id}, {"name", "Phone " + id}, {"role", "owner"}, {"ownerSince", RFC3339::string(since)}};
  };
  status({{"phones", {owner("a", t0 - 24h)}}});
  read();  // the first list only records the time
  status({{"phones", {owner("a", t0 - 24h), owner("b", t0 + 1min), owner("c", t0 + 2min)}}});
  read();
  ASSERT_EQ(people_.state().owner_notices.size(), 2u);
  auto shown = desk_->shown();
  EXPECT_NE(std::find(shown.begin(), shown.end(), Element::dismiss), shown.end());
  auto lines = desk_->element(Element::owner_notices)->findChildren<QLabel*>();
  ASSERT_EQ(lines.size(), 2);
  auto now = std::chrono::system_clock::now();
  EXPECT_EQ(lines[0]->text().toStdString(),
            desk::DeskWords::notice(people_.state().owner_notices[0], now, Calendar::current(), current_locale()));
  EXPECT_TRUE(lines[0]->text().endsWith(" Not expected? Remove it above."));
  auto* dismiss = desk_->findChild<QPushButton*>("dismiss");
  ASSERT_TRUE(dismiss && dismiss->isVisible());
  EXPECT_EQ(dismiss->accessibleName(), "Dismiss the new owners");
  shoot("owner-notices");
  QTest::mouseClick(dismiss, Qt::LeftButton);
  EXPECT_TRUE(people_.state().owner_notices.empty());
  EXPECT_TRUE(desk_->element(Element::owner_notices)->isHidden());
  EXPECT_TRUE(desk_->element(Element::dismiss)->isHidden());
  EXPECT_TRUE(host_.defaults.get(host_.host().bundle, "ownerNotices.v1"));
  read();
  EXPECT_TRUE(people_.state().owner_notices.empty());  // seen stays seen
}

// The first-run consent question over the window, as a fresh companion meets it.
class FirstRun : public testing::DeskFixture {
 protected:
  FirstRun() {
    fake_.answer("GET /healthz", Canned{200, "ok"});
    fake_.answer("GET /local/joins", Canned{200, R"({"pending":[]})"});
    fake_.answer("GET /companion/status", Canned{200, R"({"name":"Studio","on":false,"phones":[]})"});
    host_.defaults.remove(bridge_.bundle(), Consent::kOnKey);
    host_.defaults.remove(bridge_.bundle(), Consent::kAnsweredKey);
  }
  std::unique_ptr<DeskView> open(const std::string& version) {
    auto desk = std::make_unique<DeskView>(ctx_, theme_, "Version " + version);
    desk->consent_version = version;
    desk->show();
    // Whatever it asks shows on the next turns of the loop.
    wait([] { return false; }, 150);
    return desk;
  }
  ThemeStore theme_{host_.defaults, "desk.test"};
};

TEST_F(FirstRun, AsksAtTheFirstShowThenSendsTheReportsThatWaited) {
  // A hang reported before any answer waits in the queue.
  CrashReporter reporter(requests_, host_.defaults, bridge_.bundle());
  reporter.start();
  fake_.answer("POST /companion/diagnostics/report", Canned{200, "{}"});
  reporter.did_receive({json{{"timeStampEnd", 1.7e9},
                             {"hangDiagnostics", {{{"applicationVersion", "0.21.0"}, {"hangDuration", 3.0}}}}}});
  wait([] { return false; }, 150);
  ASSERT_EQ(reporter.read_queue().size(), 1u);
  EXPECT_TRUE(fake_.requests("POST /companion/diagnostics/report").empty());

  auto desk = open("0.21.0");
  ConsentSheet* sheet = desk->consent_sheet();
  ASSERT_TRUE(sheet && sheet->isVisible());
  EXPECT_EQ(sheet->parentWidget(), desk.get());
  EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
  EXPECT_EQ(sheet->windowTitle(), "Feedback and privacy");
  EXPECT_TRUE(sheet->toggle()->isChecked());  // a 0.x version shares by default
  gui::save(*sheet, "consent-first-run");
  gui::save(*desk, "consent-first-run-desk");

  // Escape leaves it open and answers nothing.
  QTest::keyClick(sheet, Qt::Key_Escape);
  wait([] { return false; }, 100);
  ASSERT_TRUE(desk->consent_sheet() && sheet->isVisible());
  EXPECT_FALSE(host_.defaults.get(bridge_.bundle(), Consent::kAnsweredKey));

  QTest::mouseClick(sheet->continue_button(), Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return !desk->consent_sheet(); }));
  EXPECT_EQ(host_.defaults.get(bridge_.bundle(), Consent::kOnKey), json(true));
  EXPECT_EQ(host_.defaults.get(bridge_.bundle(), Consent::kAnsweredKey), json(2));
  // Sharing is on now: the waiting report goes to the bridge and leaves the queue.
  ASSERT_TRUE(fake_.wait_for("POST /companion/diagnostics/report", 1));
  ASSERT_TRUE(wait([&] { return !reporter.handing() && reporter.read_queue().empty(); }));

  // Shown again, and in a later run: nothing is asked.
  desk->hide();
  desk->show();
  wait([] { return false; }, 150);
  EXPECT_FALSE(desk->consent_sheet());
  desk.reset();
  EXPECT_FALSE(open("0.21.0")->consent_sheet());
}

// Only an answer to the current revision of the question keeps the sheet away; the version
// decides where its switch starts.
TEST_F(FirstRun, WhenTheQuestionComesBack) {
  struct Case {
    std::string version;
    std::optional<int> answered;
    bool asks, on;
  } cases[] = {
      {"0.21.0", std::nullopt, true, true},
      {"1.0", std::nullopt, true, false},  // a first run of version 1 starts with sharing off
      {"2.0", 1, true, true},               // an answer to the earlier revision asks again
      {"2.0", 2, false, false},             // a new version alone does not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + " " + std::to_string(c.answered.value_or(0)));
    host_.defaults.remove(bridge_.bundle(), Consent::kAnsweredKey);
    host_.defaults.remove(bridge_.bundle(), Consent::kOnKey);
    if (c.answered) {
      host_.defaults.set(bridge_.bundle(), Consent::kOnKey, true);
      host_.defaults.set(bridge_.bundle(), Consent::kAnsweredKey, *c.answered);
    }
    auto desk = open(c.version);
    ASSERT_EQ(desk->consent_sheet() != nullptr, c.asks);
    if (!c.asks) continue;
    EXPECT_EQ(desk->consent_sheet()->toggle()->isChecked(), c.on);
    // Return presses Continue: the shown position is the answer.
    QTest::keyClick(desk->consent_sheet(), Qt::Key_Return);
    ASSERT_TRUE(wait([&] { return !desk->consent_sheet(); }));
    EXPECT_EQ(host_.defaults.get(bridge_.bundle(), Consent::kOnKey), json(c.on));
    EXPECT_EQ(host_.defaults.get(bridge_.bundle(), Consent::kAnsweredKey), json(2));
  }
}

// Quitting closes every window: the sheet goes without an answer, and the next start asks again.
TEST_F(FirstRun, QuittingLeavesTheQuestionForTheNextStart) {
  auto desk = open("0.21.0");
  ASSERT_TRUE(desk->consent_sheet());
  QApplication::closeAllWindows();
  ASSERT_TRUE(wait([&] { return !desk->consent_sheet(); }));
  EXPECT_FALSE(desk->isVisible());
  EXPECT_FALSE(host_.defaults.get(bridge_.bundle(), Consent::kAnsweredKey));
  desk.reset();
  EXPECT_TRUE(open("0.21.0")->consent_sheet());
}

}  // namespace
}  // namespace tolvo::companion
