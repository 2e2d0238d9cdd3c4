// The consent sheet and the privacy card over a defaults store, driven as the owner would.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTest>

#include "Tolvo_Companion/app/privacy/privacy.hpp"
#include "Tolvo_Companion/app/shell/testing/gui.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {
namespace {

const std::string kDom = "d";

TEST(ConsentSheet, ContinueStoresTheShownPositionAndOnlyItCloses) {
  gui::app();
  MemoryDefaults d;
  QWidget desk;
  desk.resize(700, 600);
  desk.show();
  PrivacySection card(d, kDom, nullptr);
  EXPECT_FALSE(card.toggle()->isChecked());  // no answer yet
  ConsentSheet sheet(d, kDom, &desk);
  sheet.show();
  EXPECT_EQ(sheet.windowModality(), Qt::WindowModal);
  EXPECT_FALSE(sheet.windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_TRUE(sheet.toggle()->isChecked());  // no version here: the 0.x default
  EXPECT_TRUE(sheet.continue_button()->isDefault());
  gui::save(sheet, "consent_sheet");
  int told = 0;
  int token = consent_notice::observe([&] { ++told; });
  QTest::keyClick(&sheet, Qt::Key_Escape);
  EXPECT_TRUE(sheet.isVisible());
  EXPECT_EQ(told, 0);
  QTest::keyClick(&sheet, Qt::Key_Return);
  EXPECT_FALSE(sheet.isVisible());
  consent_notice::forget(token);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(d.get(kDom, Consent::kOnKey), nlohmann::json(true));
  EXPECT_EQ(d.get(kDom, Consent::kAnsweredKey), nlohmann::json(2));
  QTRY_VERIFY(card.toggle()->isChecked());
  card.resize(520, card.sizeHint().height());
  gui::save(card, "privacy_card");
  // Off on the card is an answer too.
  card.toggle()->click();
  EXPECT_EQ(d.get(kDom, Consent::kOnKey), nlohmann::json(false));
  EXPECT_TRUE(consent_refused(d, kDom));
}

}  // namespace
}  // namespace tolvo::companion
