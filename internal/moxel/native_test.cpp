#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "internal/moxel/internal.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::moxel {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

const fs::path kTestdata = tolvo::testing::source_dir() / "internal/moxel/testdata";

std::string row_text(const Message& m) { return m.role + "/" + m.type + " " + m.id + ": " + m.text; }

TEST(Native, ReadsAFixture) {
  auto s = read_claude_jsonl(Context::background(), kTestdata / "lines.jsonl");
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> got;
  for (const auto& m : s->rows) got.push_back(row_text(m));
  std::vector<std::string> want = {
      "assistant/message a0: No response requested.",
      "assistant/message a2: synthetic",
      "user/message u1:   hello there  ",
      "assistant/message a3: A\n\nB",
      R"(assistant/tool toolu_1: Write({"file_path":"/w/a.txt"}))",
      "assistant/message a3: C",
      "assistant/tool toolu_2: Bash({})",
      "user/message u5: [image image/png]",
      "user/message u5: [image]",
      "user/message u5: [image]",
      "system/note u6: Earlier messages were summarized to free up context.",
      "user/message u8: last line without a newline",
  };
  EXPECT_EQ(got, want);
  for (size_t i = 0; i < s->rows.size(); ++i) EXPECT_EQ(s->rows[i].seq, static_cast<int64_t>(i));
  EXPECT_EQ(s->rows[4].tool, "Write");
  EXPECT_FALSE(s->rows[4].failed);
  EXPECT_TRUE(s->rows[6].failed);
  EXPECT_EQ(s->rows[7].origin, "injected");
  EXPECT_EQ(s->rows[10].origin, "");
  EXPECT_EQ(s->rows[0].at, "2026-01-01T00:00:00Z");
  // The synthetic lines after the real one change neither figure.
  EXPECT_EQ(s->model, "claude-opus-4");
  EXPECT_EQ(s->context_used, 2130);
  EXPECT_EQ(s->context_window, 0);
  EXPECT_EQ(s->generation, "v3:16:u8:27");
  ASSERT_EQ(s->wrote.size(), 1u);
  EXPECT_EQ(s->wrote[0].path, "/w/a.txt");
  EXPECT_EQ(s->wrote[0].op, "add");
  EXPECT_TRUE(s->wrote[0].settled);
}

TEST(Native, FailuresAreUnavailable) {
  TempDir dir;
  auto missing = read_claude_jsonl(Context::background(), dir.path() / "none.jsonl");
  ASSERT_FALSE(missing);
  EXPECT_EQ(code(missing.error()), "SESSION_FILE_MISSING");
  EXPECT_EQ(missing.error().message(), "moxel: SESSION_FILE_MISSING");
  write_file(dir.path() / "t", "{}\n");
  auto nul = read_claude_jsonl(Context::background(), std::string((dir.path() / "t").string() + std::string("\0x", 2)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(code(nul.error()), "PARSE_FAILED");
  auto folder = read_claude_jsonl(Context::background(), dir.path());  // opens, but cannot be read
  ASSERT_FALSE(folder);
  EXPECT_EQ(code(folder.error()), "PARSE_FAILED");
  auto ended = Context::background().child();
  ended.cancel();
  auto late = read_claude_jsonl(ended, kTestdata / "lines.jsonl");
  ASSERT_FALSE(late);
  EXPECT_EQ(code(late.error()), "timeout");
  EXPECT_EQ(code(Error("plain")), "PARSE_FAILED");
}

TEST(Native, LineCap) {
  TempDir dir;
  auto line = [](size_t total, const std::string& id) {
    // A user line of exactly total bytes, newline included.
    std::string head = R"({"type":"user","uuid":")" + id + R"(","message":{"content":")";
    std::string tail = "\"}}\n";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  auto small = [](const std::string& id) {
    return R"({"type":"user","uuid":")" + id + R"(","message":{"content":"ok"}})" "\n";
  };
  fs::path p = dir.path() / "big.jsonl";
  {
    std::ofstream f(p, std::ios::binary);
    f << small("before") << line(40 << 20, "huge") << small("between") << line(kLineCap, "fits") << small("after");
  }
  auto s = read_claude_jsonl(Context::background(), p);
  ASSERT_TRUE(s) << s.error().message();
  std::vector<std::string> ids;
  for (const auto& m : s->rows) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"before", "between", "fits", "after"}));
  EXPECT_EQ(s->rows[2].text.size(), 32768u);

  // A lowered cap shows the edge: cap bytes are read, one more is skipped.
  fs::path q = dir.path() / "edge.jsonl";
  write_file(q, line(3000000, "at") + line(3000001, "over") + small("next"));
  auto e = read_claude_jsonl(Context::background(), q, 3000000);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->rows.size(), 2u);
  EXPECT_EQ(e->rows[0].id, "at");
  EXPECT_EQ(e->rows[1].id, "next");
}

TEST(Native, Compact) {
  EXPECT_EQ(compact(""), "{}");
  EXPECT_EQ(compact("{nope"), "{}");
  EXPECT_EQ(compact(" { \"b\" : [1, 2],\n \"a\": \"x y\" } "), R"({"b":[1,2],"a":"x y"})");
}

struct Store {
  TempDir dir;
  Settings s;
  Store() { s.moxel_dir = dir.path().string(); }
  void manifest(const std::string& id, const std::string& text) {
    write_file(dir.path() / "sessions" / (id + ".json"), text);
  }
};

TEST(Manifest, Reads) {
  Store st;
  fs::path t = st.dir.path() / "t.jsonl";
  write_file(t, "12345");
  st.manifest("s1", R"({"currentPath":")" + t.string() + R"(","currentAgent":"claude","other":[1]} trailing)");
  auto f = transcript_file(st.s, "s1");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->path, t.string());
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->agent, "claude");
  EXPECT_EQ(f->mtime, std::chrono::file_clock::to_sys(fs::last_write_time(t)));
}

TEST(Manifest, Failures) {
  Store st;
  fs::path gone = st.dir.path() / "gone.jsonl";
  st.manifest("nopath", R"({"currentAgent":"claude"})");
  st.manifest("missing", R"({"currentPath":")" + gone.string() + R"(","currentAgent":"codex"})");
  st.manifest("huge", R"({"currentPath":")" + std::string(1 << 20, 'x') + R"("})");
  st.manifest("broken", "{");
  for (auto id : {"", ".hidden", "a/b", "a\\b"}) {
    auto f = transcript_file(st.s, id);
    ASSERT_FALSE(f) << id;
    EXPECT_EQ(f.error().message(), "bad session id") << id;
  }
  auto nopath = transcript_file(st.s, "nopath");
  ASSERT_FALSE(nopath);
  EXPECT_EQ(nopath.error().message(), "manifest has no currentPath");
  auto missing = transcript_file(st.s, "missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(files::ErrNotExist)) << missing.error().message();
  auto absent = transcript_file(st.s, "absent");
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(files::ErrNotExist)) << absent.error().message();
  // A NUL ends a C path early: "nul\0x" must not open the manifest of "nul".
  st.manifest("nul", R"({"currentPath":")" + gone.string() + R"("})");
  st.manifest("nulpath", R"({"currentPath":")" + st.dir.path().string() + R"(/t\u0000x)" + R"("})");
  write_file(st.dir.path() / "t", "");
  for (auto id : {std::string("huge"), std::string("broken"), std::string("nul\0x", 5), std::string("nulpath")}) {
    auto f = transcript_file(st.s, id);
    ASSERT_FALSE(f) << id;
    EXPECT_FALSE(f.error().is(files::ErrNotExist)) << id;
  }
}

TEST(Manifest, StoreFolder) {
  Settings s{.home = "/home/someone"};
  EXPECT_EQ(moxel_dir(s).value(), fs::path("/home/someone/.moxel"));
  s.moxel_dir = "/elsewhere";
  EXPECT_EQ(moxel_dir(s).value(), fs::path("/elsewhere"));
  EXPECT_FALSE(moxel_dir(Settings{}));
}

// A reader that counts its calls and holds each read until released.
struct SlowReader {
  std::atomic<int> calls{0};
  std::promise<void> go;
  std::shared_future<void> released{go.get_future().share()};
  bool fail = false;
  NativeCache::Reader fn() {
    return [this](const Context&, const fs::path& p) -> Result<Session> {
      ++calls;
      released.wait();
      if (fail) return tolvo::fail(unavailable("PARSE_FAILED"));
      return Session{.model = p.string()};
    };
  }
};

TEST(NativeCache, OneReadInFlightPerVersion) {
  SlowReader r;
  NativeCache cache(r.fn());
  auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1));
  auto read = [&](int64_t size) { return cache.read(Context::background(), "/t", size, t0); };
  auto a = std::async(std::launch::async, read, 10);
  ASSERT_TRUE(testing::wait_until([&] { return r.calls == 1; }, std::chrono::seconds(5)));
  auto b = std::async(std::launch::async, read, 10);
  // A waiter whose context ends gets "timeout" while the read goes on.
  auto short_ctx = Context::background().with_timeout(std::chrono::milliseconds(50));
  auto impatient = cache.read(short_ctx, "/t", 10, t0);
  ASSERT_FALSE(impatient);
  EXPECT_EQ(code(impatient.error()), "timeout");
  r.go.set_value();
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->get(), rb->get());  // one shared result
  EXPECT_EQ(r.calls, 1);
  EXPECT_EQ(read(10).value().get(), ra->get());
  EXPECT_EQ(r.calls, 1);
  // The file grew: a new read, and the old version's entry is gone.
  auto grown = read(20);
  ASSERT_TRUE(grown);
  EXPECT_NE(grown->get(), ra->get());
  EXPECT_EQ(r.calls, 2);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(NativeCache, KeepsFourAndForgetsFailures) {
  SlowReader r;
  r.go.set_value();
  NativeCache cache(r.fn());
  auto at = std::chrono::system_clock::time_point{};
  for (int i = 0; i < 6; ++i) std::ignore = cache.read(Context::background(), "/f" + std::to_string(i), 1, at);
  EXPECT_EQ(cache.size(), 4u);
  std::ignore = cache.read(Context::background(), "/f5", 1, at);
  EXPECT_EQ(r.calls, 6);
  std::ignore = cache.read(Context::background(), "/f0", 1, at);  // dropped as the oldest
  EXPECT_EQ(r.calls, 7);

  r.fail = true;
  auto bad = cache.read(Context::background(), "/bad", 1, at);
  ASSERT_FALSE(bad);
  std::ignore = cache.read(Context::background(), "/bad", 1, at);
  EXPECT_EQ(r.calls, 9);  // a failed read is read again
}

}  // namespace
}  // namespace tolvo::moxel
