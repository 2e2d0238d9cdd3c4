#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "internal/moxel/internal.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::moxel {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;
using tolvo::testing::read_file;
using tolvo::testing::write_file;

const fs::path kTestdata = tolvo::testing::source_dir() / "internal/moxel/testdata";

// A transcript store in a temporary folder, read with the fake reader under real node.
struct Fixture {
  TempDir dir;
  Settings s;
  Fixture() {
    const char* path = std::getenv("PATH");
    s.moxel_dir = dir.path().string();
    s.home = dir.path().string();
    s.path = path ? path : "";
    s.tmpdir = "/tmp";
    s.node = "/nonexistent/node";  // the app's runtime is absent here: "node" on PATH serves
    s.script = kTestdata / "fake-reader.js";
  }
  Result<std::shared_ptr<const Session>> read(std::string_view id, const Context& ctx = Context::background()) {
    return read_rows(ctx, s, id);
  }
  std::string failure(std::string_view id, const Context& ctx = Context::background()) {
    auto r = read(id, ctx);
    return r ? "read" : code(r.error());
  }
  std::string runs() { return read_file(dir.path() / "runs.log"); }
  void claude(const std::string& id, const fs::path& transcript) {
    write_file(dir.path() / "sessions" / (id + ".json"),
               R"({"currentPath":")" + transcript.string() + R"(","currentAgent":"claude"})");
  }
};

TEST(Reader, DecodesTheOutputAsItStreams) {
  Fixture f;
  auto r = f.read("rows");
  ASSERT_TRUE(r) << r.error().message();
  const Session& s = **r;
  ASSERT_EQ(s.rows.size(), 2u);
  EXPECT_EQ(s.rows[0].id, "r1");
  EXPECT_EQ(s.rows[0].text, "hi");
  EXPECT_EQ(s.rows[0].at, "2026-01-01T00:00:00Z");
  EXPECT_EQ(s.rows[1].type, "tool");
  EXPECT_EQ(s.rows[1].text, R"(Write({"file_path":"/w/f"}))");
  EXPECT_EQ(s.generation, "v3:4:t1:0");  // the null record counts; the mistyped ones do not
  EXPECT_EQ(s.model, "gpt-5");
  EXPECT_EQ(s.context_used, 30);
  EXPECT_EQ(s.context_window, 400000);
  ASSERT_EQ(s.wrote.size(), 1u);
  EXPECT_EQ(s.wrote[0].path, "/w/f");
  EXPECT_TRUE(s.wrote[0].settled);
  EXPECT_EQ(f.runs(), "session-parse rows\n");

  auto again = f.read("again");
  ASSERT_TRUE(again);
  ASSERT_EQ((*again)->rows.size(), 2u);
  EXPECT_EQ((*again)->rows[1].text, "two");
  EXPECT_EQ((*again)->model, "m2");

  for (auto id : {"null", "nomessages"}) {
    auto e = f.read(id);
    ASSERT_TRUE(e) << id;
    EXPECT_TRUE((*e)->rows.empty()) << id;
    EXPECT_TRUE((*e)->generation.empty()) << id;
    EXPECT_EQ((*e)->model, "") << id;
    EXPECT_EQ((*e)->context_window, 0) << id;
  }
}

TEST(Reader, Outcomes) {
  Fixture f;
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"array", "PARSE_FAILED"},
      {"notarray", "PARSE_FAILED"},
      {"empty", "PARSE_FAILED"},
      {"failcode", "SESSION_NOT_FOUND"},  // the report wins over the rows printed before it
      {"failplain", "PARSE_FAILED"},
      {"toolarge", "PARSE_TOO_LARGE"},   // no Claude manifest: no fallback
      {"garbage", "PARSE_FAILED"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(f.failure(c.id), c.want) << c.id;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.id;
  }
  auto t = parse(Context::background(), f.s, "failcode", Window{});
  EXPECT_EQ(to_json(t).dump(), R"({"unavailable":"SESSION_NOT_FOUND","total":0})");
}

TEST(Reader, OutputCap) {
  Fixture f;
  EXPECT_EQ(f.failure("noisy"), "read");  // standard error past what is kept never blocks the reader
  EXPECT_EQ(f.failure("big"), "read");
  f.s.read_cap = 100000;
  EXPECT_EQ(f.failure("big"), "too_large");
}

TEST(Reader, Deadlines) {
  Fixture f;
  f.s.timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.failure("sleep"), "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

  f.s.timeout = std::chrono::seconds(20);
  EXPECT_EQ(f.failure("sleep", Context::background().with_timeout(std::chrono::milliseconds(300))), "timeout");

  // A cancel without a deadline kills the reader; its exit leaves no code of its own.
  auto ctx = Context::background().child();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ctx.cancel();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(f.failure("sleep", ctx), "PARSE_FAILED");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Reader, ExactEnvironment) {
  testing::ScopedEnv env;
  env.set("TOLVO_SECRET_TEST", "must not pass");
  struct Case {
    bool store;
    std::vector<std::string> keys;
  } cases[] = {{true, {"HOME", "MOXEL_DIR", "PATH", "TMPDIR"}}, {false, {"HOME", "PATH", "TMPDIR"}}};
  for (const auto& c : cases) {
    Fixture f;
    f.s.tmpdir = "";
    fs::path out = f.dir.path() / "env.json";
    if (!c.store) {
      f.s.moxel_dir.clear();
      out = f.dir.path() / ".moxel" / "env.json";
    }
    ASSERT_EQ(f.failure("env"), "read");
    auto got = nlohmann::json::parse(read_file(out));
    std::vector<std::string> keys;
    for (const auto& [k, v] : got["env"].items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(got["env"]["PATH"], f.s.path);
    EXPECT_EQ(got["env"]["HOME"], f.s.home);
    EXPECT_EQ(got["env"]["TMPDIR"], "");
    EXPECT_EQ(got["argv"], nlohmann::json::array({"session-parse", "env"}));
  }
}

TEST(Reader, NodeMissing) {
  Fixture f;
  auto node = proc::look_path("node");
  ASSERT_TRUE(node);
  TempDir empty;
  f.s.path = empty.path().string();
  EXPECT_EQ(f.failure("rows"), "node_missing");
  f.s.node = *node;  // the app's own runtime, when present, needs no PATH
  EXPECT_EQ(f.failure("rows"), "read");
  f.s.script = f.dir.path() / "no-such-script.js";
  EXPECT_EQ(f.failure("rows"), "node_missing");
  f.s.script = f.dir.path();  // a folder is no script
  EXPECT_EQ(f.failure("rows"), "node_missing");
  EXPECT_EQ(f.runs(), "session-parse rows\n");
}

TEST(Reader, RefusedIdsStartNothing) {
  Fixture f;
  for (const std::string& id : std::vector<std::string>{"-e", "--inspect=0.0.0.0:9229", "", ".x", "a/b", "a\\b", "a\nb", std::string("a\0b", 3),
                         "tab\there", "del\x7f"}) {
    EXPECT_EQ(f.failure(id), "PARSE_FAILED") << id;
  }
  EXPECT_EQ(f.runs(), "");
  EXPECT_TRUE(safe_session_id("0b5f3c1e-8a2d-4c1b-9f7e-2d4a6b8c0e1f"));
  EXPECT_TRUE(safe_session_id("a-b.c_d"));
}

TEST(ReadRows, ChoosesTheNativeReaderForLargeClaudeTranscripts) {
  Fixture f;
  NativeCache cache;
  f.s.cache = &cache;
  fs::path t = f.dir.path() / "t.jsonl";
  fs::copy_file(kTestdata / "lines.jsonl", t);
  f.claude("toolarge", t);
  f.claude("rows", t);

  // Small enough for the external reader, which answers.
  auto small = f.read("rows");
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->model, "gpt-5");
  // The reader finds it too large: the native reader answers.
  auto fallback = f.read("toolarge");
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_EQ((*fallback)->model, "claude-opus-4");
  EXPECT_EQ(f.runs(), "session-parse rows\nsession-parse toolarge\n");

  // Over the cap: no program starts at all.
  f.s.file_cap = 100;
  auto native = f.read("rows");
  ASSERT_TRUE(native);
  EXPECT_EQ((*native)->model, "claude-opus-4");
  EXPECT_EQ((*native)->rows.size(), 12u);
  EXPECT_EQ(f.runs(), "session-parse rows\nsession-parse toolarge\n");
  EXPECT_EQ(cache.size(), 1u);

  auto t2 = parse(Context::background(), f.s, "rows", Window{.turns = 2});
  EXPECT_EQ(t2.total, 12);
  EXPECT_EQ(t2.messages.size(), 2u);
  EXPECT_TRUE(t2.more);
  EXPECT_EQ(t2.generation, "v3:16:u8:27");
  EXPECT_EQ(t2.context_used, 2130);
}

TEST(ReadRows, FallbackOnlyForClaude) {
  Fixture f;
  fs::path t = f.dir.path() / "t.jsonl";
  write_file(t, "{}\n");
  write_file(f.dir.path() / "sessions" / "toolarge.json",
             R"({"currentPath":")" + t.string() + R"(","currentAgent":"codex"})");
  EXPECT_EQ(f.failure("toolarge"), "PARSE_TOO_LARGE");
}

TEST(Decode, StreamErrors) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"messages":[],"other":{"a":[{"b":[]}]},"x":"y"})", true},
      {R"(  {}  )", true},
      {R"("text")", false},
      {R"({"messages":5})", false},
      {R"({"messages":[{"id":"a"})", false},
      {R"({"model":)", false},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.text);
    EXPECT_EQ(static_cast<bool>(decode(in)), c.ok) << c.text;
  }
  EXPECT_EQ(stderr_code(" {\"errors\":[{\"code\":\"A\"},{\"code\":\"B\"}]} \n"), "A");
  EXPECT_EQ(stderr_code(R"({"errors":[]})"), "");
  EXPECT_EQ(stderr_code("oops"), "");
}

}  // namespace
}  // namespace tolvo::moxel
