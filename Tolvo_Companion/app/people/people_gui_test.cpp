// The people windows under a display, against the real `tolvo serve`: the invite sheet with
// its code, the join window with one request, the owner-setup window, and quitting with a
// live code.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QLabel>
#include <QRadioButton>
#include <QScrollArea>
#include <QMimeData>
#include <QPushButton>
#include <QTest>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "Tolvo_Companion/app/people/views.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/link/local.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/people/testing/people_testing.hpp"
#include "internal/pair/pair.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const std::string kSecret(64, '7');

// Saved, not blank, and as wide as the window asks.
QImage shot(QWidget& w, const std::string& name, int width) {
  QApplication::processEvents();
  auto path = gui::save(w, name);
  QImage img = w.grab().toImage();
  EXPECT_EQ(img.width(), width) << name;
  QRgb first = img.pixel(0, 0);
  bool varied = false;
  for (int y = 0; y < img.height() && !varied; y += 3)
    for (int x = 0; x < img.width() && !varied; x += 3) varied = img.pixel(x, y) != first;
  EXPECT_TRUE(varied) << name << " is blank";
  if (!path.empty()) {
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  return img;
}

std::string png_of(const QImage& img) {
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  img.save(&buf, "PNG");
  return bytes.toStdString();
}

std::vector<std::string> texts(QWidget& w) {
  std::vector<std::string> out;
  for (auto* l : w.findChildren<QLabel*>())
    if (l->isVisible() && !l->text().isEmpty()) out.push_back(l->text().toStdString());
  return out;
}
bool shows(QWidget& w, std::string_view t) {
  for (const auto& s : texts(w))
    if (s == t) return true;
  return false;
}

class PeopleWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    setenv("LANG", "en_US.UTF-8", 1);
    setenv("QT_SCALE_FACTOR", "1", 1);
    gui::app();
  }
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    // The bridge gets no display, so its own join question never shows on this X server.
    auto started = test::Bridge::start(
        {.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret, "DISPLAY=", "WAYLAND_DISPLAY=", "XAUTHORITY="}});
    ASSERT_TRUE(started) << started.error().message();
    serve_ = std::move(*started);
    env_.set("TOLVO_TEST_PORT", std::to_string(serve_->port()));
    env_.set("TOLVO_DIR", serve_->dir().string());
    requests_ = std::make_unique<Requests>(ex_);
    host_ = std::make_unique<companion::testing::FakeHost>(ex_);
    bridge_ = std::make_unique<Bridge>(*requests_, host_->host());
    people_ = std::make_unique<People>(*bridge_, host_->defaults);
    bool done = false;
    bridge_->spawn([](Bridge& b, bool& d) -> Task<void> {
      co_await b.refresh();
      d = true;
    }(*bridge_, done));
    ASSERT_TRUE(wait([&] { return done; }));
    ASSERT_TRUE(bridge_->state().ready);
  }
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds t = 30s) {
    return QTest::qWaitFor(pred, static_cast<int>(tolvo::testing::slack(t).count()));
  }
  json setup_status() {
    auto r = serve_->get("/local/owner-setup", serve_->local_headers());
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json();
  }

  std::unique_ptr<test::Bridge> serve_;
  tolvo::testing::ScopedEnv env_;
  QtExecutor ex_;
  std::unique_ptr<Requests> requests_;
  std::unique_ptr<companion::testing::FakeHost> host_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<People> people_;
};

TEST_F(PeopleWindows, InviteSheetShowsTheCodeOfItsInvite) {
  InviteSheetView sheet(*people_, QGuiApplication::clipboard());
  sheet.show();
  auto* qr = sheet.findChild<QPushButton*>("make:qr");
  ASSERT_TRUE(qr);
  EXPECT_TRUE(qr->isEnabled());
  EXPECT_TRUE(qr->isDefault());
  QTest::keyClick(&sheet, Qt::Key_Return);  // Return makes a QR code
  // Drawn once the make has ended and the live list came back.
  ASSERT_TRUE(wait([&] {
    return sheet.findChild<QLabel*>("code") != nullptr && shows(sheet, "Not used yet") &&
           sheet.findChild<QWidget*>("busy") == nullptr;
  })) << sheet.sheet().state().note;
  EXPECT_TRUE(shows(sheet, "Invite someone"));
  EXPECT_TRUE(shows(sheet, InviteWords::shown_qr));
  EXPECT_TRUE(shows(sheet, "Not used yet"));
  auto* done = sheet.findChild<QPushButton*>("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->text(), "Done");
  auto* code = sheet.findChild<QLabel*>("code");
  EXPECT_EQ(code->size(), QSize(InviteSheetView::code_side, InviteSheetView::code_side));
  auto img = shot(sheet, "invite-sheet", InviteSheetView::width);
  auto read = companion::testing::read_qr(png_of(img));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, sheet.sheet().state().made->link);
  QTest::keyClick(&sheet, Qt::Key_Escape);  // Escape closes the sheet, as Done does
  EXPECT_FALSE(sheet.isVisible());
}

TEST_F(PeopleWindows, GuestFormReadsTheScopeAndHoldsTheButtonsBack) {
  InviteSheetView sheet(*people_, QGuiApplication::clipboard());
  sheet.show();
  ASSERT_TRUE(wait([&] { return sheet.findChild<QRadioButton*>("role:guest") != nullptr; }));
  sheet.findChild<QRadioButton*>("role:guest")->click();
  ASSERT_TRUE(wait([&] { return sheet.findChild<QScrollArea*>("scope") != nullptr; }));
  EXPECT_EQ(sheet.findChild<QScrollArea*>("scope")->height(), 24);
  EXPECT_TRUE(shows(sheet, "This Mac has no project or session to share yet."));
  EXPECT_TRUE(shows(sheet, "Pick at least one project or session."));
  EXPECT_TRUE(shows(sheet, InviteWords::guest));
  EXPECT_FALSE(sheet.findChild<QPushButton*>("make:qr")->isEnabled());
  EXPECT_FALSE(sheet.findChild<QPushButton*>("make:link")->isEnabled());
  EXPECT_EQ(sheet.findChild<QComboBox*>("ends")->currentText(), "7 days");
  shot(sheet, "invite-guest-form", InviteSheetView::width);
  // A chosen last day: the picker's label is hidden, so only its accessible name says what it is.
  sheet.sheet().choose_end("date");
  ASSERT_TRUE(wait([&] { return sheet.findChild<QDateEdit*>("day") != nullptr; }));
  EXPECT_EQ(sheet.findChild<QDateEdit*>("day")->accessibleName(), "Last day");
}

TEST_F(PeopleWindows, LinkHandOverCopiesTheLinkAsASecret) {
  std::vector<std::string> shared;
  InviteSheetView sheet(*people_, QGuiApplication::clipboard(), [&](const std::string& l) { shared.push_back(l); });
  sheet.show();
  ASSERT_TRUE(wait([&] { return sheet.findChild<QPushButton*>("make:link") != nullptr; }));
  sheet.findChild<QPushButton*>("make:link")->click();
  ASSERT_TRUE(wait([&] { return sheet.findChild<QPushButton*>("copy") != nullptr && shows(sheet, "The link is ready."); }))
      << sheet.sheet().state().note;
  EXPECT_TRUE(shows(sheet, "The link is ready."));
  EXPECT_TRUE(shows(sheet, InviteWords::made_link));
  auto link = sheet.sheet().state().made->link;
  sheet.findChild<QPushButton*>("copy")->click();
  ASSERT_TRUE(wait([&] {
    auto* c = sheet.findChild<QPushButton*>("copy");
    return c && c->text() == "Copied";
  }));
  const QMimeData* data = QGuiApplication::clipboard()->mimeData();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->text().toStdString(), link);
  EXPECT_EQ(data->data("x-kde-passwordManagerHint").toStdString(), "secret");
  auto* share = sheet.findChild<QPushButton*>("share");
  ASSERT_TRUE(share);
  share->click();
  EXPECT_EQ(shared, std::vector<std::string>{link});

  // Without the shell's share hook there is no share button.
  InviteSheetView plain(*people_, QGuiApplication::clipboard());
  plain.show();
  plain.sheet().make(InviteKind::link);
  ASSERT_TRUE(wait([&] { return plain.findChild<QPushButton*>("copy") != nullptr && !plain.sheet().state().busy; }));
  EXPECT_EQ(plain.findChild<QPushButton*>("share"), nullptr);
}

TEST_F(PeopleWindows, JoinWindowArmsApproveAfterASecond) {
  auto made = serve_->call("POST", "/local/invite", R"({"name":"Kim","kind":"link"})", serve_->local_headers());
  ASSERT_TRUE(made && made->status == 200);
  auto link = json::parse(made->body)["link"].get<std::string>();
  auto hash = companion::testing::invite_hash(link);
  ASSERT_TRUE(hash);
  std::string key = crypto::base64_encode(std::string(32, 'q'));
  auto asked = serve_->call("POST", "/api/join", R"({"platform":"web"})", test::join_headers(kSecret, *hash, key, "0815"));
  ASSERT_TRUE(asked && asked->status == 200) << (asked ? asked->body : asked.error().message());

  auto listed = serve_->get("/local/joins", serve_->local_headers());
  ASSERT_TRUE(listed && listed->status == 200);
  auto joins = JoinRequest::list(listed->body);
  ASSERT_TRUE(joins && joins->size() == 1u);
  std::vector<std::pair<std::string, bool>> answered;
  const InkSet theme(ThemeChoice::both(ThemeCatalog::all().back().id));
  JoinView window(*people_, [&](const JoinRequest& r, bool approve) { answered.emplace_back(r.id, approve); }, nullptr,
                  [&] { return theme; });
  window.set({*joins, "Desk", false, ""});
  window.present();
  auto* approve = window.findChild<QPushButton*>("approve");
  auto* deny = window.findChild<QPushButton*>("deny");
  ASSERT_TRUE(approve && deny);
  EXPECT_FALSE(approve->isEnabled());
  EXPECT_TRUE(deny->isEnabled());
  EXPECT_TRUE(deny->isDefault());
  EXPECT_TRUE(window.windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_TRUE(shows(window, "Kim wants to join Desk as a Member. Code 0815."));
  EXPECT_TRUE(shows(window, "In a browser"));
  EXPECT_TRUE(shows(window, "Approve only if Kim reads you this code."));
  ASSERT_TRUE(wait([&] {
    auto* a = window.findChild<QPushButton*>("approve");
    return a && a->isEnabled();
  }));
  shot(window, "join-window", JoinApproval::width);
  // Dark over a light app, on the owner's theme: its dark background fills the window.
  const QColor bg = qcolor(theme.resolve(Role::bg, true));
  EXPECT_NE(QApplication::palette().color(QPalette::Window), bg);
  EXPECT_EQ(window.palette().color(QPalette::Window), bg);
  EXPECT_EQ(window.grab().toImage().pixelColor(3, window.height() - 3), bg);
  EXPECT_EQ(window.findChild<QLabel*>("code")->palette().color(QPalette::WindowText),
            qcolor(theme.resolve(Role::accent, true)));
  // Return denies the one request; Approve has no key.
  QTest::keyClick(&window, Qt::Key_Return);
  window.findChild<QPushButton*>("approve")->click();
  ASSERT_EQ(answered.size(), 2u);
  EXPECT_EQ(answered[0], std::make_pair((*joins)[0].id, false));
  EXPECT_EQ(answered[1], std::make_pair((*joins)[0].id, true));
  window.close();
  EXPECT_FALSE(window.isVisible());
}

TEST_F(PeopleWindows, OwnerSetupWindowShowsItsCodeAndEndsItOnClose) {
  QPointer<OwnerSetupWindow> w = OwnerSetupWindow::show_shared(*requests_);
  ASSERT_TRUE(w);
  EXPECT_EQ(OwnerSetupWindow::show_shared(*requests_), w.data());  // one window, one code
  ASSERT_TRUE(wait([&] { return w->findChild<QLabel*>("code") != nullptr; }));
  EXPECT_TRUE(shows(*w, OwnerSetupWords::title));
  EXPECT_TRUE(shows(*w, OwnerSetupWords::scan));
  EXPECT_TRUE(shows(*w, OwnerSetupWords::once));
  auto img = shot(*w, "owner-setup", OwnerSetupView::width);
  auto read = companion::testing::read_qr(png_of(img));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_NE(read->find("/join#v1."), std::string::npos);

  w->close();  // refused while the code may be live: it ends the code first
  EXPECT_TRUE(w->isVisible());
  ASSERT_TRUE(wait([&] { return w.isNull(); }));
  EXPECT_EQ(setup_status()["live"], false);
}

TEST_F(PeopleWindows, OwnerSetupButtonShowsWhileSetupIsAvailable) {
  QWidget desk;
  auto* button = new OwnerSetupButton(*bridge_, &desk);
  desk.show();
  ASSERT_TRUE(wait([&] { return button->isVisible(); }));
  EXPECT_EQ(button->button()->text().toStdString(), OwnerSetupWords::button);
  EXPECT_EQ(button->button()->toolTip().toStdString(), OwnerSetupWords::button_help);
  // Once this computer has an owner, the next check hides it.
  auto keeper = pair::Keeper::load(serve_->dir(), "");
  ASSERT_TRUE(keeper);
  ASSERT_TRUE((*keeper)->device_store().add_device("Ana", "owner"));
  ASSERT_TRUE(wait([&] { return !button->isVisible(); }, 20s));
}

TEST_F(PeopleWindows, QuittingWithALiveCodeEndsItWithinASecond) {
  QPointer<OwnerSetupWindow> w = OwnerSetupWindow::show_shared(*requests_);
  ASSERT_TRUE(wait([&] { return w && w->model().flow().shows_code(); }));
  EXPECT_EQ(setup_status()["live"], true);
  auto started = std::chrono::steady_clock::now();
  OwnerSetupWindow::quit();
  EXPECT_LT(std::chrono::steady_clock::now() - started, tolvo::testing::slack(1500ms));
  // The one cancel went out; on a loaded machine its answer may come after the wait.
  EXPECT_TRUE(wait([&] { return setup_status()["live"] == false; }, 10s));
  delete w.data();
}

}  // namespace
}  // namespace tolvo::companion
