// The screen helper's report as the cards read it, and the words each gap gets.
#include <gtest/gtest.h>

#include "Tolvo_Companion/platform/linux/words.hpp"

namespace tolvo::companion::xdg {
namespace {

TEST(ScreenFound, ReadsTheHelpersReport) {
  struct Case {
    std::string out;
    ScreenFound want;
  } cases[] = {
      {R"({"displays":[{"id":"1","w":800,"h":600}],"input":false,"screen":true})", {true, true, true, false}},
      {R"({"displays":[],"input":false,"screen":false})", {true, false, false, false}},
      {R"({"screen":"yes"})", {true, false, std::nullopt, std::nullopt}},
      {"", {}},
      {"[]", {}},
      {"usage: tolvo-screen info", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScreenFound::read(c.out), c.want) << c.out;
}

TEST(ScreenWords, EachGapSaysWhatIsMissing) {
  const ScreenFound none{}, no_display{true, false, false, false}, bare{true, true, false, false};
  EXPECT_NE(ScreenWords::missing(AccessKind::screen, none).find("did not report"), std::string::npos);
  for (AccessKind k : kAccessKinds)
    EXPECT_NE(ScreenWords::missing(k, no_display).find("no X display"), std::string::npos);
  EXPECT_NE(ScreenWords::missing(AccessKind::screen, bare).find("XShm"), std::string::npos);
  EXPECT_NE(ScreenWords::missing(AccessKind::input, bare).find("XTEST"), std::string::npos);
  for (AccessKind k : kAccessKinds)
    for (const auto& f : {none, no_display, bare})
      for (const std::string& text : {ScreenWords::missing(k, f), ScreenWords::elsewhere(k)})
        for (const char* mac : {"macOS", "System Settings", "tccutil"}) EXPECT_EQ(text.find(mac), std::string::npos);
}

}  // namespace
}  // namespace tolvo::companion::xdg
