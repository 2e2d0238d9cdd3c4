// The "Send feedback" window driven as the owner would: every phase on screen, light and dark;
// pictures chosen, pasted and removed; a send to the built bridge with no relay; mail through
// a stand-in xdg-email, failing onto the clipboard, read back through Qt.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <fstream>
#include <set>

#include "Tolvo_Companion/app/feedback/feedback_window.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/crash/testing/aimed.hpp"
#include "Tolvo_Companion/core/link/testing/fake_bridge.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

namespace fb = feedback;
using PK = fb::Phase::Kind;
const std::string kDom = "d";

// A noisy picture, half of it see-through.
QString write_png(const std::filesystem::path& p, int w, int h) {
  QImage img(w, h, QImage::Format_RGBA8888);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img.setPixelColor(x, y, QColor((x * 7) % 256, (y * 13) % 256, (x * y) % 256, x < w / 2 ? 255 : 0));
  EXPECT_TRUE(img.save(QString::fromStdString(p.string()), "PNG"));
  return QString::fromStdString(p.string());
}

// Saved light and dark, each at the window's size and not one flat colour.
// Past the writing phase the shot shows the bottom: the status line and the buttons.
void shoot(FeedbackWindow& w, const std::string& name) {
  InkSet ink{ThemeChoice{}};
  for (bool dark : {false, true}) {
    QApplication::setPalette(palette_of(ink, dark));
    QCoreApplication::processEvents();
    if (auto* scroll = w.findChild<QScrollArea*>(); scroll && name != "writing")
      scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QImage shot = w.grab().toImage();
    EXPECT_EQ(shot.size(), QSize(640, 820)) << name;
    std::set<QRgb> colours;
    for (int y = 0; y < shot.height(); y += 7)
      for (int x = 0; x < shot.width(); x += 7) colours.insert(shot.pixel(x, y));
    EXPECT_GT(colours.size(), 8u) << name << " looks blank";
    gui::save(w, "feedback_" + name + (dark ? "_dark" : "_light"));
  }
  QApplication::setPalette(palette_of(ink, false));
}

struct Window {
  QtExecutor ex;
  Requests requests{ex};
  MemoryDefaults defaults;
  tolvo::testing::TempDir tmp;
  QStringList chosen;
  FeedbackWindow w;
  explicit Window(std::string mail)
      : w(FeedbackContext{requests, defaults, kDom, "1.2", QGuiApplication::clipboard(), "Tolvo Companion 1.2 (7)",
                          "Debian GNU/Linux 12", std::move(mail), tmp.path(), {}, [this](QWidget*) { return chosen; }}) {
    w.show();
  }
};

TEST(FeedbackWindow, EveryPhaseThroughTheBridgeMailAndTheClipboard) {
  gui::app();
  tolvo::testing::ScopedEnv env;
  auto bridge = testing::aimed_bridge(env, false);
  ASSERT_TRUE(bridge);
  tolvo::testing::FakePrograms bin;
  tolvo::testing::TempDir files;
  bin.add("xdg-email", "exit 3\n");  // no mail client: no message opened
  bin.put_first();
  Window f("dev@example.com");
  auto& w = f.w;
  EXPECT_EQ(w.size(), QSize(640, 820));
  EXPECT_EQ(w.minimumSize(), QSize(520, 640));
  EXPECT_EQ(w.windowTitle(), "Send feedback");

  // A fresh install has not answered: the note, and Mail in place of the relay.
  EXPECT_TRUE(w.sharing_off_box()->isVisible());
  EXPECT_EQ(w.send_button()->text().toStdString(), fb::kMailButton);
  EXPECT_FALSE(w.send_button()->isEnabled());
  EXPECT_FALSE(w.status_label()->isVisible()) << "an empty form shows no complaint";
  QTRY_VERIFY(w.preview_label()->text().contains("Bridge "));  // the diagnostics read from the bridge
  shoot(w, "writing");

  // Pictures: two files of three decode; a paste fills the strip; a remove brings the buttons back.
  f.chosen = {write_png(files.path() / "a.png", 4000, 3000), QString::fromStdString((files.path() / "b.png").string()),
              write_png(files.path() / "c.png", 300, 200)};
  std::ofstream(files.path() / "b.png") << "not a picture";
  w.choose_button()->click();
  EXPECT_EQ(w.form().images.size(), 2u);
  EXPECT_EQ(w.form().note, "One picture could not be added.");
  for (const auto& i : w.form().images) EXPECT_LE(i.data.size(), fb::kImageBudget);
  QGuiApplication::clipboard()->clear();
  w.paste_button()->click();
  EXPECT_EQ(w.form().note, fb::kNoClipboardPicture);
  QGuiApplication::clipboard()->setImage(QImage(f.chosen[2]));
  QTRY_VERIFY(!QGuiApplication::clipboard()->image().isNull());
  w.paste_button()->click();
  EXPECT_EQ(w.form().images.size(), 3u);
  EXPECT_TRUE(w.form().note.empty());
  EXPECT_FALSE(w.paste_button()->isVisible());
  auto second = w.form().images[1].id;
  w.remove(0);
  ASSERT_EQ(w.form().images.size(), 2u);
  EXPECT_EQ(w.form().images[0].id, second);
  EXPECT_TRUE(w.paste_button()->isVisible());

  // Too long a text: the limit named, nothing to press.
  w.set_text(std::string(10'001, 'a'));
  EXPECT_EQ(w.status_label()->text().toStdString(), "Keep it under 10,000 characters.");
  EXPECT_FALSE(w.send_button()->isEnabled());
  w.set_text("Crash on wake\nThe desk froze.");
  EXPECT_TRUE(w.send_button()->isEnabled());
  w.set_include_diagnostics(false);
  EXPECT_FALSE(w.preview_label()->text().contains("Bridge "));
  w.set_include_diagnostics(true);

  // Sharing on from the window: the relay road.
  w.sharing_on_button()->click();
  EXPECT_FALSE(w.sharing_off_box()->isVisible());
  EXPECT_EQ(w.send_button()->text().toStdString(), fb::kSendToLinear);
  w.send_button()->click();
  EXPECT_EQ(w.form().phase.kind, PK::sending);
  EXPECT_EQ(w.status_label()->text().toStdString(), fb::kSending);
  EXPECT_FALSE(w.send_button()->isEnabled());
  EXPECT_FALSE(w.paste_button()->isEnabled());
  shoot(w, "sending");
  // No relay answers the built bridge: its own message and the fallback under it.
  QTRY_VERIFY_WITH_TIMEOUT(w.form().phase.kind == PK::failed, 90'000);
  EXPECT_NE(w.form().phase.message, fb::kNotSent);
  EXPECT_EQ(w.status_label()->text().toStdString(), w.form().phase.message);
  EXPECT_TRUE(w.fallback_button()->isVisible());
  EXPECT_EQ(w.fallback_button()->text().toStdString(), fb::kMailInstead);
  EXPECT_TRUE(w.send_button()->isEnabled()) << "a failed report can go again";
  shoot(w, "failed");

  // xdg-email fails: the clipboard road, text and picture as one item.
  w.fallback_button()->click();
  EXPECT_EQ(w.form().phase.kind, PK::copied);
  auto subject = fb::mail_subject(FeedbackKind::bug, w.form().text);
  auto body = fb::mail_body(FeedbackKind::bug, w.form().text, w.form().diagnostics, fb::device(fb::model()));
  QTRY_COMPARE(QGuiApplication::clipboard()->text().toStdString(), subject + "\n\n" + body);
  const QMimeData* got = QGuiApplication::clipboard()->mimeData();
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->hasImage());
  EXPECT_EQ(w.status_label()->text().toStdString(), fb::kCopied);
  EXPECT_EQ(w.close_button()->text(), "Done");
  EXPECT_FALSE(w.send_button()->isVisible());
  shoot(w, "copied");

  // Done resets the form and closes; the diagnostics stay.
  auto diagnostics = w.form().diagnostics;
  w.close_button()->click();
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.form().phase.kind, PK::writing);
  EXPECT_TRUE(w.form().text.empty());
  EXPECT_TRUE(w.form().images.empty());
  EXPECT_EQ(w.form().diagnostics, diagnostics);

  // Sharing off and a mail client that opens: mailed.
  bin.add("xdg-email", "exit 0\n");
  Consent::answer(false, f.defaults, kDom);
  w.show();
  w.set_text("A note");
  w.set_kind(FeedbackKind::other);
  EXPECT_EQ(w.send_button()->text().toStdString(), fb::kMailButton);
  w.send_button()->click();
  EXPECT_EQ(w.form().phase.kind, PK::mailed);
  EXPECT_EQ(w.status_label()->text().toStdString(), fb::kMailed);
  shoot(w, "mailed");
}

TEST(FeedbackWindow, SentAndStoppedBySharingOff) {
  gui::app();
  testing::FakeBridge fake;
  tolvo::testing::ScopedEnv env;
  tolvo::testing::TempDir dir;
  env.set("TOLVO_TEST_PORT", std::to_string(fake.port()));
  env.set("TOLVO_DIR", dir.path().string());
  fake.answer("POST /companion/feedback", testing::Canned{204, ""});
  Window f("");  // no address: the clipboard is the fallback
  auto& w = f.w;
  Consent::answer(true, f.defaults, kDom);
  w.set_text("It works");
  // Sharing turned off before the answer is taken: stopped, and the late answer changes nothing.
  w.send_button()->click();
  ASSERT_EQ(w.form().phase.kind, PK::sending);
  Consent::answer(false, f.defaults, kDom);
  EXPECT_EQ(w.form().phase, (fb::Phase{PK::failed, fb::kStoppedBySharingOff}));
  EXPECT_EQ(w.fallback_button()->text().toStdString(), fb::kCopyInstead);
  QTRY_VERIFY_WITH_TIMEOUT(f.requests.in_flight() == 0, 20'000);
  QCoreApplication::processEvents();
  EXPECT_EQ(w.form().phase.message, fb::kStoppedBySharingOff);
  // Again with sharing on: sent.
  Consent::answer(true, f.defaults, kDom);
  w.send_button()->click();
  QTRY_VERIFY_WITH_TIMEOUT(w.form().phase.kind == PK::sent, 20'000);
  EXPECT_EQ(w.status_label()->text().toStdString(), fb::kSentToLinear);
  EXPECT_EQ(w.close_button()->text(), "Done");
  EXPECT_FALSE(w.send_button()->isVisible());
  shoot(w, "sent");
  auto posted = fake.requests("POST /companion/feedback");
  ASSERT_FALSE(posted.empty());
  auto sent = nlohmann::json::parse(posted.back().body, nullptr, false);
  EXPECT_EQ(sent.value("text", ""), "It works");
  EXPECT_EQ(sent.value("kind", ""), "bug");
}

}  // namespace
}  // namespace tolvo::companion
