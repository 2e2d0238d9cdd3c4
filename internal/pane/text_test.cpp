#include "internal/pane/text.hpp"

#include <gtest/gtest.h>

#include <random>

#include "internal/pane/patterns.hpp"

using namespace tolvo;

TEST(PaneText, EscapeRemovalMatchesThePatterns) {
  // The hand-read control sequences must remove exactly what the patterns remove.
  const std::string alphabet[] = {"\x1b", "[", "]", "(", ")", "0", "9", ";", "?", "m", "Z", "B", "\x07", "\\", "x", " ", "é"};
  std::mt19937 rng(7);
  std::uniform_int_distribution<size_t> pick(0, std::size(alphabet) - 1), len(0, 24);
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (size_t k = len(rng); k > 0; --k) s += alphabet[pick(rng)];
    std::string want_all = s, want_colours = s;
    RE2::GlobalReplace(&want_all, pane::patterns().ansi_re, "");
    RE2::GlobalReplace(&want_colours, pane::patterns().ansi, "");
    ASSERT_EQ(pane::strip_escapes(s), want_all) << s;
    ASSERT_EQ(pane::strip_colours(s), want_colours) << s;
  }
}

TEST(PaneText, TrimAndClipCountCodePoints) {
  EXPECT_EQ(pane::trim_space("\u3000\u00a0 a b \u2029\t"), "a b");
  EXPECT_EQ(pane::trim_space(" a\xe3\x80"), "a\xe3\x80");  // a cut sequence at the end is no space
  EXPECT_EQ(pane::trim_space("\x80 "), "\x80");
  EXPECT_EQ(pane::trim_space(" \u2003 "), "");
  EXPECT_EQ(pane::clip_chars("éééé", 2), "éé");
  EXPECT_EQ(pane::clip_chars("ab", 5), "ab");
  EXPECT_EQ(pane::char_count("a\xffé"), 3u);
}
