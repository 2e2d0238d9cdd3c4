#include <gtest/gtest.h>

#include "internal/moxel/internal.hpp"

namespace tolvo::moxel {
namespace {

RawMsg tool_call(std::string id, std::string name, nlohmann::ordered_json input, std::string at = "t1") {
  return RawMsg{.id = std::move(id), .type = "tool_use", .at = std::move(at), .tool_name = std::move(name),
                .tool_input = input.dump()};
}

std::string patch(std::initializer_list<std::string> lines) {
  std::string p = "*** Begin Patch\n";
  for (const auto& l : lines) p += l + "\n";
  return p + "*** End Patch\n";
}

TEST(FileLog, WriteIsAddUnlessReadFirstAndKeepsItsFirstOp) {
  FileLog log;
  log.call(tool_call("c1", "Write", {{"file_path", "/w/new.txt"}}, "t1"));
  log.call(tool_call("c2", "Read", {{"file_path", "/w/old.txt"}}, "t2"));
  log.call(tool_call("c3", "Write", {{"file_path", "/w/old.txt"}}, "t3"));
  log.call(tool_call("c4", "Edit", {{"file_path", " /w/new.txt "}}, "t4"));
  for (auto id : {"c1", "c2", "c3", "c4"}) log.result(id, false);
  auto w = log.done();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].path, "/w/new.txt");
  EXPECT_EQ(w[0].op, "add");
  EXPECT_EQ(w[0].at, "t4");  // the latest change, the first op
  EXPECT_TRUE(w[0].settled);
  EXPECT_EQ(w[1].path, "/w/old.txt");
  EXPECT_EQ(w[1].op, "edit");
}

TEST(FileLog, ResultsSettleDropOrNeverCome) {
  FileLog log;
  log.call(tool_call("ok", "Write", {{"file_path", "/a"}}));
  log.call(tool_call("bad", "Write", {{"file_path", "/b"}}));
  log.call(tool_call("open", "Write", {{"file_path", "/c"}}));
  log.call(tool_call("", "Write", {{"file_path", "/d"}}));  // no id: applied at once, unsettled
  log.result("ok", false);
  log.result("bad", true);
  log.result("bad", false);  // a second result for a call no longer pending does nothing
  log.result("nobody", false);
  auto w = log.done();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].path, "/d");
  EXPECT_FALSE(w[0].settled);
  EXPECT_EQ(w[1].path, "/a");
  EXPECT_TRUE(w[1].settled);
  EXPECT_EQ(w[2].path, "/c");
  EXPECT_FALSE(w[2].settled);
}

TEST(FileLog, PathsFromToolInputs) {
  struct Case {
    const char* tool;
    nlohmann::ordered_json input;
    std::vector<std::string> want;  // "op path"
  } cases[] = {
      {"Edit", {{"notebook_path", "/n.ipynb"}}, {"edit /n.ipynb"}},
      {"NotebookEdit", {{"file_path", "/f"}, {"notebook_path", "/n"}}, {"edit /f"}},
      {"Edit", {{"file_path", "   "}}, {}},
      {"Edit", {{"file_path", std::string("/a\0b", 4)}}, {}},
      {"Edit", {{"file_path", "/" + std::string(4096, 'x')}}, {}},
      {"Edit", {{"file_path", 5}}, {}},
      {"edit", {{"file_path", "/lower"}}, {}},  // names are case-sensitive
      {"apply_patch", {{"input", patch({"*** Update File: /old", "*** Move to: /new", "*** Update File: /x", "@@",
                                        "-a", "+b", "*** Delete File: /gone", " *** Add File: /indented"})}},
       {"move /new from /old", "edit /x", "delete /gone"}},
      {"Bash", {{"command", nlohmann::ordered_json::array({"apply_patch", patch({"*** Add File: /added\r"})})}},
       {"add /added"}},
      {"Bash", {{"command", nlohmann::ordered_json::array({"patch", patch({"*** Add File: /added"})})}}, {}},
      {"Shell", {{"cmd", patch({"*** Add File: /named"})}, {"tool", "run apply_patch"}}, {"add /named"}},
  };
  for (const auto& c : cases) {
    FileLog log;
    log.call(tool_call("c", c.tool, c.input));
    log.result("c", false);
    std::vector<std::string> got;
    for (const auto& w : log.done()) got.push_back(w.op + " " + w.path + (w.from.empty() ? "" : " from " + w.from));
    EXPECT_EQ(got, c.want) << c.tool << " " << c.input.dump();
  }
}

TEST(FileLog, ToolNameFromTheCallTextWhenNoneIsGiven) {
  FileLog log;
  log.call(RawMsg{.id = "c", .type = "tool_use", .text = R"(Write({"file_path":"/t"}))",
                  .tool_input = R"({"file_path":"/t"})"});
  log.result("c", false);
  auto w = log.done();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].op, "add");
}

TEST(FileLog, Limits) {
  std::string many;
  for (int i = 0; i < 250; ++i) many += "*** Add File: /f" + std::to_string(i) + "\n";
  EXPECT_EQ(patch_ops(many, "t").size(), 200u);

  FileLog capped;
  for (int i = 0; i < 5001; ++i) capped.call(tool_call("", "Write", {{"file_path", "/p" + std::to_string(i)}}));
  capped.call(tool_call("", "Edit", {{"file_path", "/p0"}}, "later"));
  auto w = capped.done();
  ASSERT_EQ(w.size(), 5000u);
  EXPECT_EQ(w.back().path, "/p4999");
  EXPECT_EQ(w[0].at, "later");

  // The 1001st pending call applies the oldest one unsettled; its later result does nothing.
  FileLog pending;
  for (int i = 0; i <= 1000; ++i) pending.call(tool_call("c" + std::to_string(i), "Write", {{"file_path", "/q" + std::to_string(i)}}));
  pending.result("c0", false);
  pending.result("c1", false);
  auto p = pending.done();
  ASSERT_EQ(p.size(), 1001u);
  EXPECT_EQ(p[0].path, "/q0");
  EXPECT_FALSE(p[0].settled);
  EXPECT_EQ(p[1].path, "/q1");
  EXPECT_TRUE(p[1].settled);
}

}  // namespace
}  // namespace tolvo::moxel
