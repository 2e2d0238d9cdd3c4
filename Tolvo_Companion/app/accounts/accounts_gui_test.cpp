// The accounts card in a real window against the real `tolvo serve`: two accounts with their
// usage lines, the add sheet and the detail sheet, read from the widgets and saved as
// screenshots.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSet>
#include <QTest>

#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/update/area.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/app/accounts/views.hpp"
#include "Tolvo_Companion/app/accounts/marks.hpp"
#include "Tolvo_Companion/app/sandboxes/window_testing.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "internal/accounts/store.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

QStringList texts(QWidget& w, const char* name) {
  QStringList out;
  for (auto* l : w.findChildren<QLabel*>(name)) out << l->text();
  return out;
}

// A screenshot that shows something, at the width the view was given.
void shot(QWidget& w, const std::string& name, int width) {
  // Widgets added to a shown window show on a later turn of the event loop.
  EXPECT_TRUE(QTest::qWaitFor([&] {
    auto labels = w.findChildren<QLabel*>();
    return !labels.isEmpty() && std::all_of(labels.begin(), labels.end(), [](QLabel* l) { return l->isVisible(); });
  }, 5000)) << name;
  auto path = gui::save(w, name);
  QImage img = path.empty() ? w.grab().toImage() : QImage(QString::fromStdString(path.string()));
  ASSERT_FALSE(img.isNull()) << name;
  EXPECT_EQ(img.width(), width) << name;
  QSet<QRgb> colours;
  for (int y = 0; y < img.height() && colours.size() < 3; y += 7)
    for (int x = 0; x < img.width() && colours.size() < 3; x += 7) colours.insert(img.pixel(x, y));
  EXPECT_GE(colours.size(), 3) << name << " looks blank";
}

TEST(AccountsCardWindow, TwoAccountsTheAddSheetAndTheDetailSheet) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  gui::app();
  tolvo::testing::ScopedEnv env;
  env.set("TZ", "UTC");
  env.set("LC_ALL", "en_US.UTF-8");
  net::testing::TestServer vendor{[](net::ResponseWriter& w, net::Request& r) {
    w.header().set("Content-Type", "application/json");
    if (r.path == "/api/oauth/usage" && r.headers.value("Authorization") == "Bearer tok-own")
      w.write(R"({"five_hour":{"utilization":40},"seven_day":{"utilization":90,"resets_at":"2030-03-12T00:00:00Z"}})");
    else
      w.write_header(401);
  }};
  tolvo::testing::TempDir bin;
  auto started = test::Bridge::start({.env = {"PATH=" + bin.path().string(), "TZ=UTC", "TOLVO_CLAUDE_API=" + vendor.url("")}});
  ASSERT_TRUE(started) << started.error().message();
  auto& b = **started;
  auto store = accounts::Store::open(b.dir());
  auto key = store->add({.provider = "claude", .label = "Work key", .kind = "apikey"});
  auto own = store->add({.provider = "claude", .label = "Own", .kind = "login", .fresh = true});
  ASSERT_TRUE(key && own);
  tolvo::testing::write_file(fs::path(own->home) / ".credentials.json",
                             R"({"claudeAiOauth":{"accessToken":"tok-own","subscriptionType":"max"}})");
  env.set("TOLVO_TEST_PORT", std::to_string(b.port()));
  env.set("TOLVO_DIR", b.dir().string());

  QtExecutor ex;
  Requests requests(ex);
  testing::FakeHost host(ex);
  Bridge bridge(requests, host.host());
  People people(bridge, host.defaults);
  LidLogin lid_login(bridge);
  ScreenAccess access(bridge);
  UpdateArea updates(bridge);
  ShellContext ctx{bridge, people, lid_login, access, updates, requests, QGuiApplication::clipboard(), host.defaults,
                   host.opener};
  AccountsCard card(ctx, nullptr);
  card.resize(760, 900);
  card.show();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    const auto& s = card.model().state();
    return s.loaded && s.usage && !s.usage_busy;
  }, 60000)) << card.model().state().usage_note;

  EXPECT_EQ(texts(card, "title"), QStringList{"Accounts"});
  EXPECT_EQ(texts(card, "rowTitle"), (QStringList{"Work key", "Own"}));
  auto details = texts(card, "rowDetail");
  ASSERT_EQ(details.size(), 2);
  EXPECT_EQ(details[0].toStdString(), "Claude \u00b7 API key \u00b7 Fallback 1");
  auto* own_row = card.findChild<QWidget*>(QString::fromStdString("row:" + own->id));
  ASSERT_TRUE(own_row);
  auto* bar = own_row->findChild<MeterBar*>("meter");
  ASSERT_TRUE(bar);  // the fuller meter leads
  EXPECT_EQ(bar->accessibleName(), "Week, 90% \u00b7 resets Mar 12");
  EXPECT_TRUE(texts(*own_row, "usageLine").contains("Checked just now"));
  EXPECT_EQ(texts(card, "checkWords"), QStringList{"Checked just now"});
  auto* add = card.findChild<QPushButton*>("add");
  ASSERT_TRUE(add);
  EXPECT_TRUE(add->isEnabled());
  shot(card, "accounts-card", 760);

  // "Move down" on the first account of the order saves the new order with the bridge.
  ASSERT_EQ(card.model().state().chain, (std::vector<std::string>{key->id, own->id}));
  auto* first = card.findChild<QWidget*>(QString::fromStdString("order:" + key->id));
  ASSERT_TRUE(first);
  QPushButton* down = nullptr;
  for (auto* b : first->findChildren<QPushButton*>())
    if (b->text() == "Move down") down = b;
  ASSERT_TRUE(down);
  QTest::mouseClick(down, Qt::LeftButton);
  EXPECT_EQ(card.model().state().chain, (std::vector<std::string>{own->id, key->id}));  // shown at once
  auto saved = [&] {
    auto got = b.get("/companion/accounts", b.local_headers());
    return got && got->body.find("\"chain\":[\"" + own->id + "\",\"" + key->id + "\"]") != std::string::npos;
  };
  EXPECT_TRUE(QTest::qWaitFor(saved, 20000));
  EXPECT_TRUE(texts(card, "orderNote").isEmpty());

  // A drag of the second row to the top, as the list reports it, puts the order back.
  auto* list = card.findChild<QListWidget*>("orderList");
  ASSERT_TRUE(list);
  ASSERT_TRUE(list->model()->moveRow(QModelIndex(), 1, QModelIndex(), 0));
  EXPECT_EQ(card.model().state().chain, (std::vector<std::string>{key->id, own->id}));
  EXPECT_TRUE(QTest::qWaitFor([&] {
    auto got = b.get("/companion/accounts", b.local_headers());
    return got && got->body.find("\"chain\":[\"" + key->id + "\",\"" + own->id + "\"]") != std::string::npos;
  }, 20000));

  // The add sheet: an API key form needs its key before Add is enabled.
  card.open_add();
  auto* sheet = dynamic_cast<AddAccountSheet*>(card.sheet());
  ASSERT_TRUE(sheet);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
  sheet->form().way = {AccountForm::Way::apikey};
  sheet->form().label = "Second key";
  sheet->rebuild();
  auto* add_button = sheet->findChild<QPushButton*>("addButton");
  ASSERT_TRUE(add_button);
  EXPECT_FALSE(add_button->isEnabled());
  sheet->form().key = "sk-ant-api03-gui";
  sheet->rebuild();
  add_button = sheet->findChild<QPushButton*>("addButton");
  EXPECT_TRUE(add_button->isEnabled());
  shot(*sheet, "add-sheet", AddSheetView::kWidth);
  sheet->reject();
  ASSERT_TRUE(QTest::qWaitFor([&] { return card.sheet() == nullptr; }, 5000));

  // The detail sheet of the login: its title, status and usage sections.
  card.open_detail(own->id);
  auto* detail = dynamic_cast<AccountDetailSheet*>(card.sheet());
  ASSERT_TRUE(detail);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(detail));
  EXPECT_EQ(texts(*detail, "detailTitle"), QStringList{"Own"});
  auto usage = texts(*detail, "usage");
  EXPECT_TRUE(usage.contains("Plan meters")) << usage.join(" | ").toStdString();
  EXPECT_TRUE(usage.contains("Max plan")) << usage.join(" | ").toStdString();
  EXPECT_TRUE(usage.contains("Last 7 days"));
  EXPECT_TRUE(detail->findChild<QPushButton*>("action:Rename"));
  shot(*detail, "detail-sheet", DetailSheetView::kWidth);
  detail->accept();
}

// Shown before the bridge is up, the card reads the accounts again once the desk tells it the bridge
// is, and only while it is shown.
TEST(AccountsCardBridge, ReadsAgainWhenTheBridgeComesUp) {
  testing::reads_again_once_up("GET /companion/accounts", [](ShellContext& ctx) {
    return std::make_unique<AccountsCard>(ctx, nullptr);
  });
}

}  // namespace
}  // namespace tolvo::companion
