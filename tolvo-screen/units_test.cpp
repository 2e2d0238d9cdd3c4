// The helper's pure rules: frames, picture sizes, start lines, Annex-B, text chunks, wheel
// clicks, local use, keysyms and clipboard cuts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tolvo-screen/clipboard.hpp"
#include "tolvo-screen/encoder.hpp"
#include "tolvo-screen/input.hpp"
#include "tolvo-screen/lines.hpp"
#include "tolvo-screen/out.hpp"
#include "tolvo-screen/stream.hpp"

namespace tolvo::helper {
namespace {

TEST(HelperFrame, HeaderCarriesBigEndianLength) {
  EXPECT_EQ(frame('E', ""), std::string("E\0\0\0\0", 5));
  const std::string f = frame('C', std::string(300, 'x'));
  EXPECT_EQ(f.substr(0, 5), std::string("C\0\0\x01\x2c", 5));
  EXPECT_EQ(f.size(), 305u);
}

TEST(HelperStreamRules, PictureSizeKeepsAspectAndEvenSides) {
  struct Case {
    int w, h, maxw, want_w, want_h;
  } cases[] = {
      {1920, 1080, 1280, 1280, 720}, {1920, 1080, 320, 320, 180}, {2560, 1440, 320, 320, 180},
      {1920, 1080, 7680, 1920, 1080}, {1001, 751, 1920, 1000, 750}, {961, 1080, 1920, 960, 1080},
  };
  for (const auto& c : cases) {
    auto [w, h] = picture_size(c.w, c.h, c.maxw);
    EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " maxw " << c.maxw;
    EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " maxw " << c.maxw;
  }
}

TEST(HelperStreamRules, StartLineDefaultsAndClamps) {
  struct Case {
    const char* line;
    int fps, kbps, maxw;
  } cases[] = {
      {R"({"t":"start"})", 30, 4000, 1920},
      {R"({"t":"start","fps":0,"kbps":50,"maxw":100})", 1, 200, 320},
      {R"({"t":"start","fps":120,"kbps":90000,"maxw":10000})", 60, 20000, 7680},
      {R"({"t":"start","fps":"30","kbps":29.5,"maxw":true})", 30, 4000, 1920},
      {R"({"t":"start","fps":-5,"kbps":1e30})", 1, 4000, 1920},
  };
  for (const auto& c : cases) {
    auto s = start_settings(*object_of(c.line));
    EXPECT_EQ(s.fps, c.fps) << c.line;
    EXPECT_EQ(s.kbps, c.kbps) << c.line;
    EXPECT_EQ(s.maxw, c.maxw) << c.line;
  }
}

TEST(HelperEncoder, LengthPrefixedUnitsBecomeAnnexBUpToABadLength) {
  using namespace std::string_literals;
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\0\0\0\2ab\0\0\0\1c"s, "\0\0\0\1ab\0\0\0\1c"s},
      {"\0\0\0\2ab\0\0\0\0\0\0\0\1c"s, "\0\0\0\1ab"s},    // a zero length ends it
      {"\0\0\0\2ab\0\0\0\11c"s, "\0\0\0\1ab"s},            // past the end
      {"\0\0\0\2ab\0\0"s, "\0\0\0\1ab"s},                 // a torn length
      {""s, ""s},
  };
  for (const auto& c : cases) {
    std::string out;
    append_annexb(c.in, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(HelperInputRules, TextChunksKeepCharactersWhole) {
  auto units = [](const std::u32string& s) {
    size_t n = 0;
    for (char32_t c : s) n += c > 0xFFFF ? 2 : 1;
    return n;
  };
  auto forty = text_chunks(std::string(40, 'a'));
  ASSERT_EQ(forty.size(), 3u);
  EXPECT_EQ(forty[0].size(), 16u);
  EXPECT_EQ(forty[2].size(), 8u);
  // A flag (two surrogate pairs) and 14 letters: the flag and 12 letters, then 2.
  auto flag = text_chunks("\U0001F1E9\U0001F1EA" + std::string(14, 'b'));
  ASSERT_EQ(flag.size(), 2u);
  EXPECT_EQ(units(flag[0]), 16u);
  EXPECT_EQ(flag[1], U"bb");
  // A family of joined emoji longer than 16 units splits between scalars only.
  std::string family;
  for (int i = 0; i < 6; ++i) family += i ? "\u200D\U0001F468" : "\U0001F468";
  auto parts = text_chunks(family);
  ASSERT_EQ(parts.size(), 2u);
  for (const auto& p : parts) EXPECT_LE(units(p), 16u);
  EXPECT_TRUE(text_chunks("").empty());
  // An accent that combines stays with its letter.
  auto accents = text_chunks(std::string(15, 'c') + "e\u0301");
  ASSERT_EQ(accents.size(), 2u);
  EXPECT_EQ(accents[1], U"e\u0301");
}

TEST(HelperInputRules, WheelClicksOf40PixelsKeepTheRest) {
  Wheel w;
  EXPECT_EQ(w.clicks(0, 100), (std::vector<int>{5, 5}));
  EXPECT_EQ(w.clicks(0, 25), (std::vector<int>{5}));  // 20 kept + 25
  EXPECT_DOUBLE_EQ(w.rest_y, 5);
  EXPECT_EQ(w.clicks(0, -45), (std::vector<int>{4}));
  EXPECT_EQ(w.clicks(80, 0), (std::vector<int>{7, 7}));
  EXPECT_EQ(w.clicks(-39, 0), (std::vector<int>{}));
  Wheel bad;
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), 3e9, -3e9}) {
    EXPECT_TRUE(bad.clicks(v, 0).empty()) << v;
    EXPECT_TRUE(bad.clicks(0, v).empty()) << v;
  }
  EXPECT_EQ(bad.rest_x, 0);
  EXPECT_EQ(bad.rest_y, 0);
}

TEST(HelperInputRules, LocalUseHoldsThePhoneExceptForItsOwnEcho) {
  struct Case {
    double since_local, since_posted;
    bool first, ignores;
  } cases[] = {
      {0.05, 0.1, false, false},  // within 0.1 s of the helper's own event: its echo
      {0.5, 3.0, false, true},    // the local user, after the helper's last event
      {0.5, 3.0, true, false},    // phone first
      {2.0, 9.0, false, false},   // idle long enough
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LocalUse::ignores_phone(c.since_local, c.since_posted, c.first), c.ignores)
        << c.since_local << " " << c.since_posted;
  }
  EXPECT_FALSE(LocalUse::warns(2.0));
  EXPECT_TRUE(LocalUse::warns(2.01));
}

TEST(HelperInputRules, KeysymsOfScalarsAndNames) {
  EXPECT_EQ(keysym_of('\n'), 0xFF0Du);
  EXPECT_EQ(keysym_of('\t'), 0xFF09u);
  EXPECT_EQ(keysym_of('a'), 0x61u);
  EXPECT_EQ(keysym_of(U'é'), 0xE9u);
  EXPECT_EQ(keysym_of(U'€'), 0x010020ACu);
  EXPECT_EQ(keysym_of('\r'), 0x0100000Du);
  EXPECT_EQ(named_keysym("return"), 0xFF0Du);
  EXPECT_EQ(named_keysym("forwarddelete"), 0xFFFFu);
  EXPECT_EQ(named_keysym("f12"), 0xFFC9u);
  EXPECT_EQ(named_keysym("Return"), 0u);
}

TEST(HelperClipboardRules, CutsOnAScalarBoundary) {
  const std::string two = "\xC3\xA9";  // é
  EXPECT_EQ(cut_scalars(std::string(49151, 'a') + two).size(), 49151u);
  EXPECT_EQ(cut_scalars(std::string(49150, 'a') + two).size(), 49152u);
  EXPECT_EQ(cut_scalars(std::string(60000, 'a')).size(), 49152u);
  EXPECT_EQ(cut_scalars(std::string(49149, 'a') + "\xF0\x9F\x98\x80").size(), 49149u);
}

}  // namespace
}  // namespace tolvo::helper
