#include "internal/pair/prompt.hpp"

#include <gtest/gtest.h>

#include "platform/dialog/fake.hpp"

namespace tolvo::pair {
namespace {

using namespace std::chrono_literals;

const std::string kTail =
    "\" buttons {\"Reject\", \"Approve\"} default button \"Reject\" with title \"Tolvo\" giving up after 120\n";

// An answer of an asker: approved or not, or the failure err.
void expect_answer(const Result<bool>& got, std::optional<bool> approved, const Error* err, const std::string& label) {
  if (err == nullptr) {
    ASSERT_TRUE(got) << label << ": " << got.error().message();
    EXPECT_EQ(*got, *approved) << label;
  } else {
    ASSERT_FALSE(got) << label;
    EXPECT_TRUE(got.error().is(*err)) << label << ": " << got.error().message();
  }
}

TEST(Prompt, ScriptWordsEachQuestion) {
  struct Case {
    Ask ask;
    std::string message;
  } cases[] = {
      {{"Ann's iPhone", "1234", false, true, "guest"},
       "“Ann's iPhone” wants to join this computer as a guest. Approve only if they read you this code: 1234"},
      {{"Ann", "1234", false, true, "owner"},
       "“Ann” wants to join this computer as a member. Approve only if they read you this code: 1234"},
      {{"Ann", "1234", false, true, "Guest"},
       "“Ann” wants to join this computer as a member. Approve only if they read you this code: 1234"},
      {{"Ann", "1234-5678", false, false, ""},
       "A new device wants to control this computer. Approve only if “Ann” shows this code: 1234-5678"},
      {{"Ann", "1234-5678", true, false, ""},
       "This is the owner's phone again. Approving keeps it the owner, in place of its old pairing. "
       "Approve only if “Ann” shows this code: 1234-5678"},
  };
  for (const auto& tc : cases) EXPECT_EQ(dialog_script(tc.ask), "display dialog \"" + tc.message + kTail);
}

TEST(Prompt, NamesCannotBreakOutOfTheScript) {
  struct Case {
    std::string name, quoted;
  } cases[] = {
      {"a\"b\\c$d`e\nf\tg", "“abcdefg”"},
      {"", "“iPhone”"},
      {"   ", "“iPhone”"},
      {"\u201CBob\u201D \u2018x\u2019", "“Bob x”"},
      {"  Ann\u200B\u2028 ", "“Ann”"},
      {"A\xff" "B", "“A\uFFFDB”"},
      {std::string(60, 'x'), "“" + std::string(40, 'x') + "”"},
  };
  for (const auto& tc : cases) EXPECT_EQ(quoted_name(tc.name), tc.quoted) << tc.name;
  EXPECT_EQ(apple_text("1\"2\\3$4`5\r6\x01" "7\xc3" "8é"), "1234567\uFFFD8é");
  auto script = dialog_script({"x\" & (do shell script \"id\") & \"", "1234", false, true, "member"});
  EXPECT_EQ(script.find('"', 16), script.size() - kTail.size()) << script;
}

TEST(Prompt, CodeShapes) {
  for (const char* good : {"1234-5678", "0000-0000"}) EXPECT_TRUE(code_shape(good)) << good;
  for (const char* bad : {"1234", "12345678", "1234-567", "1234-56789", "1234_5678", "12a4-5678", "1234-5678 "}) {
    EXPECT_FALSE(code_shape(bad)) << bad;
  }
}

TEST(Prompt, ScriptOutputAnswers) {
  struct Case {
    const char* out;
    std::optional<bool> approved;
    const Error* err;
  } cases[] = {
      {"button returned:Approve, gave up:false\n", true, nullptr},
      {"button returned:Reject, gave up:false\n", false, nullptr},
      {"button returned:, gave up:true\n", std::nullopt, &ErrGaveUp},
      {"button returned:Approve, gave up:true\n", std::nullopt, &ErrGaveUp},
      {"", std::nullopt, &ErrNoDialog},
      {"execution error: No user interaction allowed. (-1713)", std::nullopt, &ErrNoDialog},
  };
  for (const auto& tc : cases) {
    expect_answer(script_answer(tc.out), tc.approved, tc.err, tc.out);
  }
}

// The desktop asker on a stand-in dialog tool.
struct Desktop {
  dialog::FakeTool tool;
  Prompter prompt = desktop_prompt(tool.settings);
  explicit Desktop(const std::string& body) : tool(body) {}
};

TEST(Prompt, DesktopAnswers) {
  struct Case {
    const char* body;
    std::optional<bool> approved;
    const Error* err;
  } cases[] = {
      {"exit 0", true, nullptr},
      {"exit 1", false, nullptr},
      {"exit 5", std::nullopt, &ErrGaveUp},
      {"exit 3", std::nullopt, &ErrNoDialog},
  };
  for (const auto& tc : cases) {
    Desktop d(tc.body);
    expect_answer(d.prompt(Context::background(), {"Ann", "1234", false, true, "guest"}), tc.approved, tc.err, tc.body);
  }
  Desktop d("exit 0");
  ASSERT_TRUE(d.prompt(Context::background(), {"Ann", "1234", false, true, "guest"}));
  EXPECT_NE(d.tool.seen().find(
                "\n--text=“Ann” wants to join this computer as a guest. Approve only if they read you this code: 1234\n"),
            std::string::npos)
      << d.tool.seen();
}

TEST(Prompt, ACodeOfTheWrongShapeShowsNothing) {
  struct Case {
    bool join;
    const char* code;
    bool shown;
  } cases[] = {
      {true, "123", false},  {true, "12345", false}, {true, "12a4", false}, {true, "\u0661\u0662\u0663\u0664", false},
      {true, "1234", true},  {false, "1234", false}, {false, "1234-5678", true},
  };
  for (const auto& tc : cases) {
    Desktop d("exit 0");
    auto got = d.prompt(Context::background(), {"Ann", tc.code, false, tc.join, "member"});
    EXPECT_EQ(d.tool.ran(), tc.shown) << tc.code;
    if (tc.shown) {
      EXPECT_EQ(got, true) << tc.code;
    } else {
      ASSERT_FALSE(got) << tc.code;
      EXPECT_TRUE(got.error().is(ErrNoDialog)) << tc.code;
    }
  }
}

TEST(Prompt, TheCallersDeadlineIsNotAGiveUp) {
  Desktop d("sleep 60");
  auto ctx = Context::background().with_timeout(300ms);
  auto got = d.prompt(ctx, {"Ann", "1234", false, true, "member"});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrDeadline)) << got.error().message();
  EXPECT_FALSE(got.error().is(ErrGaveUp));
}

}  // namespace
}  // namespace tolvo::pair
