#include "internal/acp/entry.hpp"

#include <gtest/gtest.h>

#include "internal/acp/permission.hpp"
#include "internal/acp/rpc.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::acp {
namespace {

using nlohmann::json;

TEST(Entry, InputSummary) {
  struct Case {
    json in;
    std::string want;
  };
  const Case cases[] = {
      {json::parse(R"({"command":["bash","-lc","ls -la"]})"), "ls -la"},
      {json::parse(R"({"command":["sh","-c","echo hi"]})"), "echo hi"},
      {json::parse(R"({"command":["git","status"]})"), "git status"},
      {json::parse(R"({"command":"","path":"/a"})"), "/a"},
      {json::parse(R"({"command":[1,2],"cmd":"make"})"), "make"},
      {json::parse(R"({"pattern":"","query":"q"})"), "q"},
      {"plain", "plain"},
      {5, ""},
      {json::array({"x"}), ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(input_summary(c.in), c.want) << c.in.dump();
  std::string long_text(400, 'a');
  std::string got = input_summary(long_text);
  EXPECT_EQ(got, std::string(299, 'a') + "…");
}

TEST(Entry, ContentText) {
  struct Case {
    const char* in;
    std::string want;
  };
  const Case cases[] = {
      {R"({"type":"text","text":"hi"})", "hi"},
      {R"({"type":"image"})", "[image]"},
      {R"({"type":"audio"})", "[audio]"},
      {R"({"type":"resource","resource":{"uri":"file:///a"}})", "[file:///a]"},
      {R"({"type":"resource"})", ""},
      {R"({"type":"resource_link","title":"T","name":"N","uri":"u"})", "[T](u)"},
      {R"({"type":"resource_link","name":"N","uri":"u"})", "[N](u)"},
      {R"({"type":"resource_link","uri":"u"})", "u"},
      {R"({"type":"video"})", ""},
      {R"({"type":"text","text":7})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(content_text(json::parse(c.in)), c.want) << c.in;
}

TEST(Entry, CapsKeepWholeCharacters) {
  // 10,000 bytes of two-byte characters: the cut never splits one.
  std::string text;
  while (text.size() < 10000) text += "é";
  json list = json::array({{{"type", "content"}, {"content", {{"type", "text"}, {"text", text}}}}});
  std::string out = tool_output(list);
  EXPECT_LE(out.size(), kOutputBytes);
  EXPECT_TRUE(out.ends_with("…"));
  EXPECT_TRUE(str::valid_utf8(out));
  EXPECT_EQ(cap_bytes("short", 8), "short");
  EXPECT_EQ(cap_chars("héllo", 5), "héllo");
  EXPECT_EQ(cap_chars("héllo!", 5), "héll…");
}

TEST(Entry, ToolOutputPieces) {
  json list = json::parse(R"([{"type":"diff","path":"/a"},{"type":"content","content":{"type":"text","text":"out"}},
    {"type":"content","content":{"type":"text","text":""}},{"type":"terminal","terminalId":"t1"},{"type":"other"}])");
  EXPECT_EQ(tool_output(list), "Edited /a\nout\n[terminal t1]");
  EXPECT_EQ(tool_output("nope"), "");
}

TEST(Entry, Diffs) {
  json list = json::array();
  for (int i = 0; i < 250; ++i) list.push_back({{"type", "diff"}, {"path", "/f" + std::to_string(i)}, {"oldText", "x"}});
  auto d = add_diffs({}, list);
  ASSERT_EQ(d.size(), kMaxDiffs);
  EXPECT_FALSE(d[0].is_new);

  json news = json::parse(R"([{"type":"diff","path":"/n1","oldText":null},{"type":"diff","path":"/n2","oldText":""},
    {"type":"diff","path":"/n3"},{"type":"diff","path":"/n1"},{"type":"diff","path":""},{"type":"content","path":"/c"}])");
  auto n = add_diffs({Diff{"/old", false}}, news);
  ASSERT_EQ(n.size(), 4u);
  EXPECT_EQ(n[0], (Diff{"/old", false}));
  EXPECT_TRUE(n[1].is_new && n[2].is_new && n[3].is_new);
  EXPECT_EQ(n[3].path, "/n3");
}

TEST(Entry, MergeTool) {
  auto up = [](const char* j) { return *tool_update_from(json::parse(j)); };
  ToolInfo t = merge_tool(make_tool("c1", "pending"),
                          up(R"({"toolCallId":"c1","kind":"execute","locations":[{"path":"/a"},{"path":""}],
                                 "rawInput":{"command":"ls"}})"));
  EXPECT_EQ(t.kind, "execute");
  EXPECT_EQ(t.status, "pending");
  EXPECT_EQ(t.paths, std::vector<std::string>{"/a"});
  EXPECT_EQ(t.input, "ls");
  // Undecodable locations and an empty summary keep what was there; an empty list empties.
  t = merge_tool(t, up(R"({"toolCallId":"c1","status":"completed","locations":"x","rawInput":5})"));
  EXPECT_EQ(t.status, "completed");
  EXPECT_EQ(t.paths, std::vector<std::string>{"/a"});
  EXPECT_EQ(t.input, "ls");
  t = merge_tool(t, up(R"({"toolCallId":"c1","locations":[],"status":""})"));
  EXPECT_TRUE(t.paths.empty());
  EXPECT_EQ(t.status, "completed");
  // Undecodable content empties the output and adds no diffs.
  t.output = "old";
  t = merge_tool(t, up(R"({"toolCallId":"c1","content":"bad"})"));
  EXPECT_EQ(t.output, "");
}

TEST(Entry, JsonRoundTrip) {
  Entry e = make_entry("tool", "Run", "x");
  auto t = std::make_shared<ToolInfo>(make_tool("c", "done"));
  t->diffs = {Diff{"/a", true}};
  e.tool = t;
  e.seq = 3;
  e.at = std::chrono::system_clock::now();
  auto j = entry_json(e);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "role", "text", "tool", "at", "origin"}));
  EXPECT_EQ(j["tool"].dump(), R"({"id":"c","status":"done","diffs":[{"path":"/a","new":true}]})");
  auto back = entry_from(json::parse(j.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, e);
}

TEST(Permission, Question) {
  ToolInfo a = make_tool("1");
  a.title = "Run ls";
  a.input = "ls";
  EXPECT_EQ(question(a), "Run ls");
  ToolInfo b = make_tool("2");
  b.kind = "edit";
  b.paths = {"/x", "/y"};
  EXPECT_EQ(question(b), "Edit a file\n/x\n/y");
  ToolInfo c = make_tool("3");
  c.title = "T";
  c.output = std::string(1000, 'o');
  std::string q = question(c);
  EXPECT_TRUE(q.ends_with("…"));
  EXPECT_EQ(q.size(), 399 + std::string("…").size());
  EXPECT_EQ(option_kind("allow_once"), "yes");
  EXPECT_EQ(option_kind("allow_always"), "yes");
  EXPECT_EQ(option_kind("reject_always"), "no");
  EXPECT_EQ(option_kind("maybe"), "other");
}

TEST(Entry, ErrText) {
  EXPECT_EQ(err_text(RPCError{-32000, "sign in"}.error()), "sign in");
  EXPECT_EQ(err_text(Error::wrap("acp: x", RPCError{1, "m"}.error())), "m");
  EXPECT_EQ(err_text(Error("plain")), "plain");
}

}  // namespace
}  // namespace tolvo::acp
