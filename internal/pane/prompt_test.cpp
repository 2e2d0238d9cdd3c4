#include "internal/pane/prompt.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

using namespace tolvo;

namespace {

std::string screen(std::initializer_list<std::string_view> lines) {
  std::string s;
  for (auto l : lines) {
    s += l;
    s += '\n';
  }
  return s;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// The claude-style permission box.
std::string boxed(int marked) {
  auto opt = [&](int n, std::string_view label) {
    return std::string("│ ") + (n == marked ? "❯ " : "  ") + std::to_string(n) + ". " + std::string(label);
  };
  return screen({"╭──────────────────────────────────────╮",
                 "│ Bash command                         │",
                 "│                                      │",
                 "│   rm -rf build                       │",
                 "│   Remove the build folder            │",
                 "│                                      │",
                 "│ Do you want to proceed?              │",
                 opt(1, "Yes                             │"),
                 opt(2, "Yes, and don't ask again        │"),
                 opt(3, "No, and tell Claude what to do  │"),
                 "╰──────────────────────────────────────╯"});
}

struct Want {
  std::string question;
  std::vector<std::string> labels;
  int selected = 0;
  std::vector<std::string> kinds = {};  // unchecked when empty
  bool folded = false;
};

void expect_prompt(const std::string& what, const std::string& text, const std::optional<Want>& want) {
  auto got = pane::read_prompt(text);
  if (!want) {
    EXPECT_FALSE(got) << what << ": found " << (got ? got->question : "");
    return;
  }
  ASSERT_TRUE(got) << what;
  EXPECT_EQ(got->question, want->question) << what;
  std::vector<std::string> labels, kinds;
  for (size_t i = 0; i < got->options.size(); ++i) {
    EXPECT_EQ(got->options[i].n, static_cast<int>(i) + 1) << what;
    labels.push_back(got->options[i].label);
    kinds.push_back(got->options[i].kind);
  }
  EXPECT_EQ(labels, want->labels) << what;
  if (!want->kinds.empty()) {
    EXPECT_EQ(kinds, want->kinds) << what;
  }
  EXPECT_EQ(got->selected, want->selected) << what;
  EXPECT_EQ(got->folded, want->folded) << what;
  EXPECT_EQ(got->id, pane::prompt_id(*got)) << what;
  EXPECT_EQ(got->id.size(), 16u) << what;
}

struct PromptCase {
  std::string what, text;
  std::optional<Want> want;
};

}  // namespace

TEST(PanePrompt, OpenForm) {
  const std::string three = screen({"Proceed?", "❯ 1. Yes", "  2. No", "  3. Later"});
  PromptCase cases[] = {
      {"box", boxed(1),
       Want{"rm -rf build\nRemove the build folder\nDo you want to proceed?",
            {"Yes", "Yes, and don't ask again", "No, and tell Claude what to do"},
            1,
            {"yes", "yes", "no"}}},
      {"marker on 2", boxed(2),
       Want{"rm -rf build\nRemove the build folder\nDo you want to proceed?",
            {"Yes", "Yes, and don't ask again", "No, and tell Claude what to do"},
            2}},
      {"a gap in the numbers", screen({"Pick", "❯ 1. a", "  2. b", "  4. c"}), std::nullopt},
      {"a repeated number", screen({"Pick", "❯ 1. a", "  1. b"}), std::nullopt},
      {"closing parenthesis", screen({"Pick", "› 1) a", "  2) b"}), Want{"Pick", {"a", "b"}, 1}},
      {"one option", screen({"Pick", "❯ 1. a", "", "done"}), std::nullopt},
      {"a numbered input line below reads as a lone option", three + screen({"", "────────────", "❯ 2. steps please"}),
       // the lowest marked option line is the one read, and it stands alone
       std::nullopt},
      {"typed input below is skipped", three + screen({"", "> fix the login form"}),
       Want{"Proceed?", {"Yes", "No", "Later"}, 1, {"yes", "no", "other"}}},
      {"the lower of two prompts",
       screen({"First?", "❯ 1. a", "  2. b", "", "note", "", "Second?", "  1. c", "› 2. d"}),
       Want{"note\nSecond?", {"c", "d"}, 2}},
      {"options from the first line", screen({"❯ 1. a", "  2. b"}), Want{"", {"a", "b"}, 1}},
      {"border right above", screen({"────────", "❯ 1. a", "  2. b"}), Want{"", {"a", "b"}, 1}},
      {"wrapped option text",
       screen({"Pick", "❯ 1. a long option", "       that wraps here", "  2. b", "       more of b", "  3. c"}),
       Want{"Pick", {"a long option", "b", "c"}, 1}},
      {"a border between options", screen({"Pick", "❯ 1. a", "  ──────", "  2. b"}), Want{"Pick", {"a", "b"}, 1}},
      {"a border before an empty line ends the block", screen({"Pick", "❯ 1. a", "  2. b", "  ──────", "", "  3. c"}),
       Want{"Pick", {"a", "b"}, 1}},
      {"a numbered list right above the options", screen({"Steps:", "1. build", "2. test", "❯ 1. go", "  2. stop"}),
       std::nullopt},
      {"three paragraphs", screen({"title", "", "para two a", "para two b", "", "para three", "❯ 1. a", "  2. b"}),
       Want{"para two a\npara two b\npara three", {"a", "b"}, 1}},
      {"eight lines of one paragraph",
       screen({"l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "❯ 1. a", "  2. b"}),
       Want{"l3\nl4\nl5\nl6\nl7\nl8", {"a", "b"}, 1}},
      {"free text", screen({"Which?", "❯ 1. Alpha", "  2. Type something.", "  3. TYPE SOMETHING", "  4. Other"}),
       Want{"Which?", {"Alpha", "Type something.", "TYPE SOMETHING", "Other"}, 1, {"other", "text", "text", "other"}}},
      {"other in the question form",
       screen({"Which?", "❯ 1. Alpha", "  2. Other", "", "", "enter submit · esc skip"}),
       Want{"Which?", {"Alpha", "Other"}, 1, {"other", "text"}}},
      {"other with the footer too far", screen({"Which?", "❯ 1. Alpha", "  2. Other", "", "", "", "enter submit · esc skip"}),
       Want{"Which?", {"Alpha", "Other"}, 1, {"other", "other"}}},
      {"long texts are cut", screen({std::string(500, 'q'), "❯ 1. " + std::string(200, 'l'), "  2. " + repeat("é", 160)}),
       Want{std::string(400, 'q'), {std::string(160, 'l'), repeat("é", 160)}, 1}},
      {"empty", "", std::nullopt},
      {"empty lines", "\n\n\n", std::nullopt},
  };
  for (auto& c : cases) expect_prompt(c.what, c.text, c.want);
  EXPECT_EQ(pane::read_prompt(boxed(1))->id, pane::read_prompt(boxed(3))->id);
}

TEST(PanePrompt, TheSearchWindowEndsAtThe30thLineFromTheBottom) {
  std::string above = screen({"Pick", "❯ 1. a", "  2. b"});
  std::string below;
  for (int i = 0; i < 28; ++i) below += "out " + std::to_string(i) + "\n";
  // The marked line may be the 30th non-empty line from the bottom, not the 31st.
  EXPECT_TRUE(pane::read_prompt(above + below));
  EXPECT_FALSE(pane::read_prompt(above + "one more\n" + below));
  // Empty lines do not count toward the window.
  EXPECT_TRUE(pane::read_prompt(above + "\n\n\n\n" + below));
}

TEST(PanePrompt, EscapesReadLikeThePlainScreen) {
  std::string plain = screen({"Proceed?", "❯ 1. Yes", "  2. No"});
  std::string coloured = screen({"\x1b]0;title\x07\x1b[1mProceed?\x1b[0m", "\x1b[36m❯ 1. Yes\x1b[39m",
                                 "\x1b(B  2. \x1b[?25lNo"});
  auto a = pane::read_prompt(plain), b = pane::read_prompt(coloured);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, b->id);
  EXPECT_EQ(a->id, "319c9ec863a8c306");
  EXPECT_EQ(b->options, a->options);
  EXPECT_EQ(b->question, "Proceed?");
  nlohmann::ordered_json j = *a;
  EXPECT_EQ(j.dump(),
            R"({"id":"319c9ec863a8c306","question":"Proceed?","options":[{"n":1,"label":"Yes","kind":"yes"},)"
            R"({"n":2,"label":"No","kind":"no"}],"selected":1})");
}

TEST(PanePrompt, FoldedForm) {
  const std::string tail = screen({"• Queued follow-up inputs", "", "? 2 questions", "⇧← to answer"});
  PromptCase cases[] = {
      {"one question", screen({"• Proceed?", "  • Yes", "  • No"}) + tail,
       Want{"Proceed?", {"Yes", "No"}, 0, {"yes", "no"}, true}},
      {"the upper of two", screen({"• First?", "  • a", "  • b", "• Second?", "  • c", "  • d"}) + tail,
       Want{"First?", {"a", "b"}, 0, {}, true}},
      {"a tree line below the questions",
       screen({"• Proceed?", "  • Yes", "  • Type something", "└ queued", "• note"}) + tail,
       Want{"Proceed?", {"Yes", "Type something"}, 0, {"yes", "other"}, true}},
      {"one option only", screen({"• Proceed?", "  • Yes"}) + tail, std::nullopt},
      {"no heading", screen({"• Proceed?", "  • Yes", "  • No", "", "⇧← to answer"}), std::nullopt},
      {"heading too far up", screen({"• Proceed?", "  • Yes", "  • No", "• Queued follow-up inputs", "", "", "", "⇧← to answer"}),
       std::nullopt},
      {"text between heading and hint", screen({"• Proceed?", "  • Yes", "  • No", "• Queued follow-up inputs", "hello", "⇧← to answer"}),
       std::nullopt},
  };
  for (auto& c : cases) expect_prompt(c.what, c.text, c.want);
  EXPECT_EQ(pane::read_prompt(cases[0].text)->id, "cead487e81d354b5");
}
