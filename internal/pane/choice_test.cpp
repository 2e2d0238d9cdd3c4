#include "internal/pane/choice.hpp"

#include <gtest/gtest.h>

using namespace tolvo;

namespace {

std::string lines(std::initializer_list<std::string_view> ls) {
  std::string s;
  for (auto l : ls) {
    if (!s.empty()) s += '\n';
    s += l;
  }
  return s;
}

std::string rule(size_t n = 40) {
  std::string r;
  for (size_t i = 0; i < n; ++i) r += "─";
  return r;
}

// The lines above the input box, then the box: a rule, the prompt line, a rule.
std::string boxed(std::initializer_list<std::string_view> above) {
  std::string s = lines(above);
  return s + "\n" + rule() + "\n❯ \n" + rule() + "\n  ? for shortcuts";
}

}  // namespace

TEST(PaneActivity, ReadsTheStatusAboveTheBox) {
  struct Case {
    std::string what, screen, want;
  } cases[] = {
      {"spinner with hint", boxed({"✻ Thinking… (12s · esc to interrupt)"}), "working"},
      {"compacting spinner", boxed({"✻ Compacting conversation… (34s · esc to interrupt)"}), "compacting"},
      {"finished", boxed({"⏺ Done. The tests pass."}), ""},
      {"bare spinner", boxed({"✻ Thinking…"}), "working"},
      {"ascii ellipsis", boxed({"* Reading files..."}), "working"},
      {"no capital after the glyph", boxed({"✻ thinking… (esc)"}), ""},
      {"tool output and tasks passed over",
       boxed({"✻ Thinking… (3s)", "  ⎿  Read 20 lines", "  ☐ Fix the parser", "  ☒ Write tests"}), "working"},
      {"deep indent passed over", boxed({"✻ Thinking… (esc to interrupt)", "                    ⏺ Done."}), "working"},
      {"19 spaces decide", boxed({"✻ Thinking… (esc to interrupt)", "                   ⏺ Done."}), ""},
      {"hint without spinner", boxed({"Working on it (esc to interrupt)"}), "working"},
      {"hint behind a prompt mark", boxed({"> esc to interrupt"}), ""},
      {"compacting text without spinner", boxed({"Compacting context"}), "compacting"},
      {"a sentence about compacting", boxed({"Compacting the context"}), ""},
      {"colour sequences", boxed({"\x1b[38;5;174m✻\x1b[39m \x1b[1mThinking…\x1b[0m (esc to interrupt)"}), "working"},
      {"a rule of 9 is no box",
       lines({"✻ Thinking…", "⏺ Done.", std::string(rule(9)), "❯ "}), ""},
      {"no box: hint near the bottom", lines({"• Working (5s • esc to interrupt)", "", "› Ask anything"}), "working"},
      {"no box: hint too far up",
       lines({"• Working (5s • esc to interrupt)", "1", "2", "3", "4", "5", "6", "7", "8"}), ""},
      {"no box: hint with 7 lines below", lines({"• Working (5s • esc to interrupt)", "1", "2", "3", "4", "5", "6", "7"}),
       "working"},
      {"no box: compacting", lines({"Compacting context", "› "}), "compacting"},
      {"no box: compacting sentence", lines({"Compacting the context", "› "}), ""},
      {"no box: a long line is passed over", lines({"x" + std::string(130, 'y') + " esc to interrupt"}), ""},
      {"empty", "", ""},
  };
  for (auto& c : cases) EXPECT_EQ(pane::activity(c.screen), c.want) << c.what;
}

TEST(PaneActivity, AMenuWaitingMeansNotBusy) {
  std::string menu = lines({"✻ Thinking… (esc to interrupt)", "Do you want to proceed?", "❯ 1. Yes",
                            "2. Yes, and don't ask again this session",
                            "3. No, and tell Claude what to do differently (esc)"});
  EXPECT_EQ(pane::activity(menu), "");
  auto c = pane::highlighted(menu);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->kind, "yes");
  EXPECT_EQ(c->label, "1. Yes");
}

TEST(PaneHighlighted, KindsAndMenus) {
  struct Case {
    std::string what, screen;
    std::optional<pane::Choice> want;
  } cases[] = {
      {"no", "❯ 3. No, and tell Claude what to do differently (esc)",
       pane::Choice{"no", "3. No, and tell Claude what to do differently (esc)"}},
      {"exit", "❯ Exit", pane::Choice{"no", "Exit"}},
      {"other in a menu", lines({"1. Allow once", "› 2. Always allow", "3. Deny"}),
       pane::Choice{"other", "2. Always allow"}},
      {"other alone", "› 2. Always allow", std::nullopt},
      {"other 7 lines from the nearest option", lines({"1. Allow once", "", "", "", "", "", "", "› 2. Always allow"}),
       std::nullopt},
      {"other 6 lines from the nearest option", lines({"1. Allow once", "", "", "", "", "", "› 2. Always allow"}),
       pane::Choice{"other", "2. Always allow"}},
      {"not now holds no word no", lines({"1. Later", "❯ 2. Not now"}), pane::Choice{"other", "2. Not now"}},
      {"know more", "❯ Know more", std::nullopt},
      {"typed input", "> fix the login form", std::nullopt},
      {"empty input line", "❯", std::nullopt},
      {"input line no", "❯ no", pane::Choice{"no", "no"}},
      {"the upper of two", lines({"❯ yes please", "", "❯ no thanks"}), pane::Choice{"yes", "yes please"}},
      {"marker inside the line", "  1. Yes ❯", pane::Choice{"yes", "1. Yes"}},
      {"escapes", "\x1b[36m❯\x1b[0m \x1b]8;;http://x\x1b\\Yes\x1b]8;;\x1b\\", pane::Choice{"yes", "Yes"}},
      {"label cut", "❯ yes " + std::string(200, 'x'), pane::Choice{"yes", "yes " + std::string(156, 'x')}},
  };
  for (auto& c : cases) {
    auto got = pane::highlighted(c.screen);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
    if (got) {
      EXPECT_EQ(got->kind, c.want->kind) << c.what;
      EXPECT_EQ(got->label, c.want->label) << c.what;
    }
  }
}

TEST(PaneHighlighted, WordsAndMarkers) {
  EXPECT_TRUE(pane::has_word("yes", "yes"));
  EXPECT_TRUE(pane::has_word("1.no,", "no"));
  EXPECT_FALSE(pane::has_word("not now", "no"));
  EXPECT_FALSE(pane::has_word("eyes", "yes"));
  EXPECT_TRUE(pane::has_word("know no", "no"));  // a later occurrence counts
  EXPECT_EQ(pane::strip_marker("❯ 1. Yes"), "1. Yes");
  EXPECT_EQ(pane::strip_marker("> › a"), "› a");  // only the leading marker goes
  EXPECT_EQ(pane::strip_marker("1. a › b ❯ c"), "1. a › b  c");
  EXPECT_EQ(pane::strip_marker("1. a › b"), "1. a  b");
  EXPECT_EQ(pane::strip_marker("plain"), "plain");
}
