#include <gtest/gtest.h>

#include "internal/moxel/internal.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::moxel {
namespace {

RawMsg user(std::string text, bool meta = false) {
  return RawMsg{.id = "u", .role = "user", .type = "message", .text = std::move(text), .at = "t", .meta = meta};
}

// The rows one record makes.
std::vector<Message> rows_of(const RawMsg& m) {
  Projector p;
  p.add(m);
  return p.session().rows;
}

TEST(Projector, RecordsWithoutRowsStillCount) {
  Projector p;
  p.add(RawMsg{.id = "a", .type = "thinking", .text = "hmm"});
  p.add(RawMsg{.id = "b", .type = "listing"});
  p.add(RawMsg{.id = "c", .role = "user", .type = "message", .text = " \n\t"});
  p.add(RawMsg{.id = "x", .role = "tool", .type = "tool_result"});
  auto s = p.session();
  EXPECT_TRUE(s.rows.empty());
  EXPECT_EQ(s.generation, "v3:4:x:0");

  Projector one;
  one.add(RawMsg{.id = "r1", .role = "assistant", .type = "message", .text = "hi"});
  EXPECT_EQ(one.session().generation, "v3:1:r1:2");
  Projector grown;
  grown.add(RawMsg{.id = "r1", .role = "assistant", .type = "message", .text = "hi there"});
  EXPECT_EQ(grown.session().generation, "v3:1:r1:8");
  EXPECT_TRUE(Projector().session().generation.empty());
}

TEST(Projector, ToolStepsAndResults) {
  Projector p;
  p.add(RawMsg{.id = "t1", .role = "assistant", .type = "tool_use", .text = R"(Bash({"command":"ls"}))"});
  p.add(RawMsg{.id = "t2", .role = "assistant", .type = "tool_use", .text = "Read(x)", .tool_name = "Read"});
  p.add(RawMsg{.id = "t3", .role = "assistant", .type = "tool_use", .text = "Grep({})", .tool_name = "Grep"});
  p.add(RawMsg{.id = "t1", .role = "tool", .type = "tool_result", .tool_error = true});
  p.add(RawMsg{.id = "t2", .role = "tool", .type = "tool_result"});
  p.add(RawMsg{.id = "nope", .role = "tool", .type = "tool_result", .tool_error = true});
  auto rows = p.session().rows;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].tool, "Bash");
  EXPECT_EQ(rows[0].type, "tool");
  EXPECT_EQ(rows[0].seq, 0);
  EXPECT_TRUE(rows[0].failed);
  EXPECT_FALSE(rows[1].failed);
  EXPECT_FALSE(rows[2].failed);
  EXPECT_EQ(rows[2].seq, 2);
}

TEST(Projector, StepLines) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"(Bash({"timeout":5,"description":"list","command":"ls -la"}))",
       R"(Bash({"command":"ls -la","description":"list"}))"},
      {R"(Read({"file_path":"/a","limit":10}))", R"(Read({"file_path":"/a"}))"},
      {R"(Grep({"path":"/src","query":"x < y && z"}))", R"(Grep({"query":"x < y && z"}))"},
      {R"(Grep({"pattern":"  ","path":" /p "}))", R"(Grep({"path":" /p "}))"},
      {"Just a sentence about things", "Just a sentence about things"},
      {R"(Bash({"command":"ls"}))" "\nsecond line", R"(Bash({"command":"ls"}))"},
      {R"(Bash({"other":1}))", R"(Bash({"other":1}))"},
      {R"(Bash(["ls"]))", R"(Bash(["ls"]))"},
      {R"(my tool({"command":"ls"}))", R"(my tool({"command":"ls"}))"},
  };
  for (const auto& c : cases) EXPECT_EQ(step_line(c.text), c.want) << c.text;
  EXPECT_EQ(step_line(std::string(300, 'a')), std::string(200, 'a'));
  std::string long_cmd = R"(Bash({"command":")" + std::string(170, 'c') + "\"})";
  EXPECT_EQ(step_line(long_cmd), R"(Bash({"command":")" + std::string(160, 'c') + "\"})");
}

TEST(Projector, UserRowsRewritten) {
  struct Case {
    std::string text;
    std::string want;  // empty: the row is dropped
    std::string type = "note";
  } cases[] = {
      {"<command-name>/review</command-name><command-args> 12 </command-args>", "/review 12"},
      {"<command-message>x</command-message><command-name>/clear</command-name>", "/clear"},
      {"<command-name> </command-name>tail", "<command-name> </command-name>tail", "message"},
      {"<local-command-caveat>Caveat: ...</local-command-caveat>", ""},
      {"<local-command-stdout>\x1b[1mBold\x1b[0m done</local-command-stdout>", "Bold done"},
      {"<local-command-stdout>\x1b[31m \x1b[0m</local-command-stdout>", ""},
      {"<task-notification><status>completed</status></task-notification>", "Background task completed"},
      {"<task-notification><summary>Built</summary><status>ok</status></task-notification>", "Background task: Built"},
      {"<task-notification></task-notification>", "Background task finished"},
      {"Another Claude session sent a message:\n<agent-message from=\"x\">\nHello\n  there\n</agent-message>",
       "From another session: Hello\nthere"},
      {"Another Claude session sent a message: <agent-message></agent-message>", "From another session."},
      {"Another Claude session sent a message:\n[Subagent hand-back] done. The report follows: All good",
       "Report from a subagent: All good"},
      {"[Cross-session idle notice] idle", "[Cross-session idle notice] idle"},
      {"  This session is being continued from a previous conversation that ran out",
       "Earlier messages were summarized to free up context."},
      {"<tag>\nThis session is being continued from a previous conversation",
       "Earlier messages were summarized to free up context."},
      {"<tag>" + std::string(1100, 'x') + "\nThis session is being continued from a previous conversation",
       "<tag>" + std::string(1100, 'x') + "\nThis session is being continued from a previous conversation", "message"},
  };
  for (const auto& c : cases) {
    auto rows = rows_of(user(c.text));
    if (c.want.empty()) {
      EXPECT_TRUE(rows.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(rows.size(), 1u) << c.text;
    EXPECT_EQ(rows[0].text, c.want) << c.text;
    EXPECT_EQ(rows[0].type, c.type) << c.text;
    EXPECT_EQ(rows[0].role, c.type == "note" ? "system" : "user") << c.text;
    EXPECT_EQ(rows[0].id, "u");
  }
}

TEST(Projector, OriginCompactionAndCuts) {
  auto injected = rows_of(user("plain", true));
  ASSERT_EQ(injected.size(), 1u);
  EXPECT_EQ(injected[0].origin, "injected");
  auto note = rows_of(user("<command-name>/x</command-name>", true));
  ASSERT_EQ(note.size(), 1u);
  EXPECT_EQ(note[0].origin, "");
  auto typed = rows_of(user("plain"));
  EXPECT_EQ(typed[0].origin, "");

  RawMsg summary{.id = "s", .role = "assistant", .type = "message", .text = "long summary", .compact = true};
  auto s = rows_of(summary);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].type, "note");
  EXPECT_EQ(s[0].text, "Earlier messages were summarized to free up context.");

  // 40,000 bytes of three-byte characters: cut on a character boundary, no mark.
  std::string big;
  while (big.size() < 40000) big += "\xe2\x82\xac";
  auto cutrow = rows_of(user(big));
  EXPECT_LE(cutrow[0].text.size(), 32768u);
  EXPECT_GT(cutrow[0].text.size(), 32765u);
  EXPECT_TRUE(str::valid_utf8(cutrow[0].text));

  // Wrappers apply to the role "user" only.
  RawMsg other{.role = "assistant", .type = "message", .text = "<local-command-caveat>x"};
  EXPECT_EQ(rows_of(other).size(), 1u);
}

TEST(Projector, FilesFromToolCalls) {
  Projector p;
  p.add(RawMsg{.id = "w", .role = "assistant", .type = "tool_use", .text = "Write({})", .at = "t9",
               .tool_name = "Write", .tool_input = R"({"file_path":"/f"})"});
  p.add(RawMsg{.id = "w", .role = "tool", .type = "tool_result"});
  auto s = p.session();
  ASSERT_EQ(s.wrote.size(), 1u);
  EXPECT_EQ(s.wrote[0].path, "/f");
  EXPECT_EQ(s.wrote[0].at, "t9");
  EXPECT_TRUE(s.wrote[0].settled);
}

}  // namespace
}  // namespace tolvo::moxel
