// The connections card under a display against the stand-in bridge.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "Tolvo_Companion/app/desk/cards.hpp"
#include "Tolvo_Companion/app/desk/desk_testing.hpp"

namespace tolvo::companion {
namespace {

using nlohmann::json;
using testing::Canned;
using testing::wait;

class ConnectionsView : public testing::DeskFixture {
 protected:
  ConnectionsView() {
    fake_.answer("GET /healthz", Canned{200, "ok"});
    fake_.answer("GET /companion/status", Canned{200, R"({"name":"Studio","on":false})"});
    bridge_.spawn(bridge_.refresh());
    EXPECT_TRUE(wait([&] { return bridge_.state().ready; }));
    card_.resize(560, 700);
  }
  // Shows the card (which reads at once) and waits for that read.
  void open() {
    size_t n = fake_.requests("GET /local/tunnel").size();
    card_.show();
    await("GET /local/tunnel", n);
  }
  template <class T = QLabel>
  T* find(const char* name) { return card_.findChild<T*>(name); }
  ConnectionsCard card_{ctx_, nullptr};
};

TEST_F(ConnectionsView, NoTunnelSettingsOnThisBridge) {
  fake_.answer("GET /local/tunnel", Canned{404, "404 page not found"});
  open();
  EXPECT_TRUE(find("unavailable")->isVisible());
  EXPECT_EQ(find("unavailable")->text(), "This Mac's bridge does not offer these yet. Update Tolvo Companion.");
  EXPECT_FALSE(find<QWidget>("sections")->isVisible());
  gui::save(card_, "unavailable");
}

TEST_F(ConnectionsView, SaveSendsTheCleanNameAndEmptiesTheToken) {
  fake_.answer("GET /local/tunnel", Canned{200, R"({"status":"off","origin":"http://127.0.0.1:8788"})"});
  open();
  ASSERT_TRUE(find<QWidget>("sections")->isVisible());
  EXPECT_FALSE(find<QPushButton>("save")->isEnabled());
  EXPECT_FALSE(find("problem")->isVisible());
  EXPECT_FALSE(find<QPushButton>("remove")->isVisible());
  QTest::keyClicks(find<QLineEdit>("hostname"), "mac");
  EXPECT_EQ(find("problem")->text(), "Type this Mac's hostname, such as mac.example.org.");
  EXPECT_FALSE(find<QPushButton>("save")->isEnabled());
  find<QLineEdit>("hostname")->clear();
  QTest::keyClicks(find<QLineEdit>("hostname"), " HTTPS://Mac.Example.org/ ");
  const std::string token(40, 'T');
  QTest::keyClicks(find<QLineEdit>("token"), QString::fromStdString(token));
  ASSERT_TRUE(find<QPushButton>("save")->isEnabled());
  gui::save(card_, "form");
  fake_.answer("POST /local/tunnel", Canned{204, ""});
  fake_.answer("GET /local/tunnel",
               Canned{200, R"({"hostname":"mac.example.org","token":true,"status":"starting","tailscale":["100.64.0.1:8787"]})"});
  QTest::mouseClick(find<QPushButton>("save"), Qt::LeftButton);
  EXPECT_EQ(find<QLineEdit>("token")->text(), "");  // before the answer
  ASSERT_TRUE(fake_.wait_for("POST /local/tunnel", 1));
  EXPECT_EQ(json::parse(fake_.requests("POST /local/tunnel")[0].body),
            json({{"hostname", "mac.example.org"}, {"token", token}}));
  ASSERT_TRUE(wait([&] { return find("domain")->text() == "Starting the tunnel to mac.example.org\u2026"; }));
  EXPECT_EQ(find<QLineEdit>("hostname")->text(), "mac.example.org");  // follows the bridge again
  EXPECT_EQ(find<QLineEdit>("token")->placeholderText(), "Kept in the Keychain. Paste a new one to replace it.");
  EXPECT_TRUE(find<QPushButton>("remove")->isVisible());
  EXPECT_EQ(find("tailscale")->text(), "On a tailnet at 100.64.0.1.");
  gui::save(card_, "starting");

  // The switch follows the bridge: a refused change leaves it off with the card's note.
  fake_.answer("POST /local/tunnel", Canned{0, ""});
  QTest::mouseClick(find<QCheckBox>("quick"), Qt::LeftButton);
  ASSERT_TRUE(wait([&] { return find("note")->text() == "The quick tunnel did not turn on."; }));
  EXPECT_FALSE(find<QCheckBox>("quick")->isChecked());
}

// What the form takes is the card's own check; what the bridge still refuses shows as its message.
TEST_F(ConnectionsView, FormChecksAsTypedAndShowsTheBridgesRefusal) {
  fake_.answer("GET /local/tunnel", Canned{200, R"({"status":"off","origin":"http://127.0.0.1:8788"})"});
  open();
  const std::string ask_host = "Type this Mac's hostname, such as mac.example.org.";
  struct Case {
    std::string host, token, problem;  // no problem: Save is enabled
  } cases[] = {
      {"http://mac.example.org", std::string(40, 'T'), ""},
      {"mac.example.org.", std::string(40, 'T'), ask_host},
      {"mac.example.123", "short", ""},
      {"mac.example.org", "prefix " + std::string(40, 'T'), "That does not look like a tunnel token."},
      {"mac.example.org", "", "Paste the Cloudflare tunnel token."},
  };
  auto* host = find<QLineEdit>("hostname");
  auto* token = find<QLineEdit>("token");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " / " + c.token);
    host->clear();
    token->clear();
    QTest::keyClicks(host, QString::fromStdString(c.host));
    QTest::keyClicks(token, QString::fromStdString(c.token));
    EXPECT_EQ(find("problem")->isVisible(), !c.problem.empty());
    EXPECT_EQ(find("problem")->text().toStdString(), c.problem);
    EXPECT_EQ(find<QPushButton>("save")->isEnabled(), c.problem.empty());
  }
  host->clear();
  token->clear();
  QTest::keyClicks(host, "mac.example.123");
  QTest::keyClicks(token, "short");
  gui::save(card_, "form-own-checks");
  const char* refusal = "Enter the tunnel's public hostname, such as tunnel.example.com.";
  fake_.answer("POST /local/tunnel",
               Canned{400, json({{"error", "bad_hostname"}, {"message", refusal}}).dump()});
  QTest::mouseClick(find<QPushButton>("save"), Qt::LeftButton);
  ASSERT_TRUE(fake_.wait_for("POST /local/tunnel", 1));
  EXPECT_EQ(json::parse(fake_.requests("POST /local/tunnel")[0].body),
            json({{"hostname", "mac.example.123"}, {"token", "short"}}));
  ASSERT_TRUE(wait([&] { return find("note")->text() == refusal; }));
  EXPECT_TRUE(find("note")->isVisible());
  gui::save(card_, "bridge-refused");
}

}  // namespace
}  // namespace tolvo::companion
