#include <gtest/gtest.h>

#include "internal/httpapi/tables.hpp"

namespace tolvo::httpapi {
namespace {

TEST(Tables, Sizes) {
  EXPECT_EQ(kKnownToggles.size(), 5u);
  EXPECT_EQ(kArtifactExts.size(), 53u);
  EXPECT_EQ(kTextExts.size(), 99u);
  EXPECT_EQ(kTextNames.size(), 14u);
  EXPECT_EQ(kBuildFolders.size(), 9u);
  EXPECT_EQ(kFindSkip.size(), 9u);
  EXPECT_EQ(kAcpProcess.size(), 8u);
  EXPECT_EQ(kAcpProcess.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(done_context().done());
  EXPECT_EQ(kMergeMethods.at("squash"), "Squash and merge");
  EXPECT_EQ(kGuestACPModes.count("codex"), 0u);
}

TEST(Tables, Slots) {
  EXPECT_TRUE(transfers.try_take());
  EXPECT_TRUE(transfers.try_take());
  EXPECT_FALSE(transfers.try_take());  // a third transfer is refused at once
  transfers.give();
  EXPECT_TRUE(transfers.try_take());
  transfers.give();
  transfers.give();
  int taken = 0;
  while (unknown_pause.try_take()) ++taken;
  EXPECT_EQ(taken, 64);
  for (int i = 0; i < taken; ++i) unknown_pause.give();
}

TEST(Tables, Patterns) {
  std::string text = " keep <system-reminder>x\ny</system-reminder> this <local-command-caveat>open";
  RE2::GlobalReplace(&text, kInjectedRE, "");
  EXPECT_EQ(text, " keep  this ");
  EXPECT_TRUE(RE2::FullMatch("setup-0123456789abcdef0123456789abcdef.html", kLauncherShape));
  EXPECT_FALSE(RE2::FullMatch("setup-0123456789ABCDEF0123456789abcdef.html", kLauncherShape));
  EXPECT_TRUE(RE2::PartialMatch("Continue? [Y/n]", kConfirmRE));
  EXPECT_TRUE(RE2::PartialMatch("ok ( yes / no )", kConfirmRE));
  std::string git = "fatal: C:\\Users\\me\\repo and '/home/me/x' failed";
  RE2::GlobalReplace(&git, kReAbsPath, "[path]");
  EXPECT_EQ(git, "fatal: [path] and '[path]' failed");
  EXPECT_TRUE(RE2::FullMatch("1.2.3.4", kVersionShape));
  EXPECT_FALSE(RE2::FullMatch("1.2.3.4.5", kVersionShape));
  EXPECT_TRUE(RE2::FullMatch("xs-0123456789abcdef-a1b2c3", kShellIDRE));
  EXPECT_FALSE(RE2::FullMatch("0123456789ABCDEF", kHostIDRE));
  EXPECT_TRUE(RE2::FullMatch("a/b_c.txt", kPlainPath));
  EXPECT_FALSE(RE2::FullMatch("a b", kPlainPath));
}

TEST(Tables, FullFold) {
  EXPECT_EQ(full_fold("Stra\u00DFe \uFB03x \u1E9E\uFB06"), "Strasse ffix ssst");
  EXPECT_EQ(full_fold("plain"), "plain");
}

}  // namespace
}  // namespace tolvo::httpapi
