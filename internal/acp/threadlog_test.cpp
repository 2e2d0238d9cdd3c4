#include "internal/acp/threadlog.hpp"

#include <sys/stat.h>

#include <ctime>

#include <gtest/gtest.h>

#include "lib/base/time.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

using nlohmann::json;

TEST(ThreadLog, LocalTimes) {
  testing::ScopedEnv env;
  auto t = timefmt::Time(std::chrono::seconds(1767225600)) + std::chrono::milliseconds(500);  // 2026-01-01
  env.set("TZ", "UTC-2");
  ::tzset();
  EXPECT_EQ(timefmt::rfc3339_local(t), "2026-01-01T02:00:00.5+02:00");
  env.set("TZ", "UTC+5:30");
  ::tzset();
  EXPECT_EQ(timefmt::rfc3339_local(t), "2025-12-31T18:30:00.5-05:30");
  env.set("TZ", "UTC");
  ::tzset();
  EXPECT_EQ(timefmt::rfc3339_local(t), "2026-01-01T00:00:00.5Z");
  auto back = timefmt::parse_rfc3339("2026-01-01T02:00:00.5+02:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  env.unset("TZ");
  ::tzset();
}

TEST(ThreadLog, RecordKeysAndOmissions) {
  testing::ScopedEnv env;
  env.set("TZ", "UTC");
  ::tzset();
  Record m = make_record("meta");
  m.meta = Meta{};
  m.meta->agent = "claude";
  m.meta->cwd = "/w";
  m.meta->started = timefmt::Time(std::chrono::seconds(1767225600));
  m.meta->started_by = Starter{"owner", ""};
  m.meta->model = "m1";
  m.meta->command = {"claude", "--x"};
  EXPECT_EQ(encode(m),
            R"({"op":"meta","meta":{"agent":"claude","cwd":"/w","started":"2026-01-01T00:00:00Z",)"
            R"("startedBy":{"role":"owner"},"model":"m1","command":["claude","--x"]}})");
  Record s = make_record("state");
  s.state = Saved{};
  EXPECT_EQ(encode(s), R"({"op":"state","state":{}})");
  s.state->done = true;
  s.state->stop = "end_turn";
  Limit l;
  l.text = "limit";
  l.seen = timefmt::Time(std::chrono::seconds(1767225600));
  l.source = "error";
  s.state->limit = l;
  EXPECT_EQ(encode(s), R"({"op":"state","state":{"done":true,"stop":"end_turn",)"
                       R"("limit":{"text":"limit","seen":"2026-01-01T00:00:00Z","source":"error"}}})");
  Record more = make_record("more");
  more.text = "x";
  EXPECT_EQ(encode(more), R"({"op":"more","text":"x"})");
  auto d = decode(encode(s));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->state && d->state->limit);
  EXPECT_EQ(*d->state->limit, l);
  EXPECT_FALSE(decode(R"({"op":"meta","meta":{"agent":1}})"));
  env.unset("TZ");
  ::tzset();
}

TEST(ThreadLog, UnsetTimesSaveBackAsTheyWereRead) {
  testing::ScopedEnv env;
  env.set("TZ", "UTC-2");
  ::tzset();
  const char* lines[] = {
      R"({"op":"meta","meta":{"agent":"claude","cwd":"/w","started":"0001-01-01T00:00:00Z"}})",
      R"({"op":"add","entry":{"seq":3,"role":"user","text":"hi","at":"0001-01-01T00:00:00Z"}})",
      R"({"op":"state","state":{"done":true,"limit":{"text":"limit","until":"0001-01-01T00:00:00Z",)"
      R"("seen":"2026-01-01T02:00:00.5+02:00","source":"error"}}})",
      R"({"op":"state","state":{"limit":{"text":"limit","until":"2026-01-01T07:00:00+02:00",)"
      R"("seen":"0001-01-01T00:00:00Z","source":"message"}}})",
  };
  for (const char* line : lines) {
    auto r = decode(line);
    ASSERT_TRUE(r) << line << ": " << r.error().message();
    EXPECT_EQ(encode(*r), line);
  }
  auto meta = decode(lines[0]);
  auto limit = decode(lines[2]);
  ASSERT_TRUE(meta && limit);
  EXPECT_EQ(meta->meta->started, Time{});
  EXPECT_EQ(limit->state->limit->until, Time{});
  // What the program leaves unset is written the same way, whatever the zone.
  Record added = make_record("add");
  added.entry = make_entry("user", "hi");
  EXPECT_EQ(encode(added), R"({"op":"add","entry":{"seq":0,"role":"user","text":"hi","at":"0001-01-01T00:00:00Z"}})");
  env.unset("TZ");
  ::tzset();
}

TEST(ThreadLog, CreateAppendClose) {
  testing::TempDir dir("acp-log");
  std::string path = (dir.path() / "a.jsonl").string();
  auto f = create_log(path);
  ASSERT_TRUE(f);
  struct ::stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*f)->write(make_record("usage"));
  // A second create fails and leaves the file as it is.
  EXPECT_FALSE(create_log(path));
  (*f)->close();
  (*f)->write(make_record("state"));  // closed: nothing, no report
  auto g = append_log(path);
  ASSERT_TRUE(g);
  (*g)->write(make_record("meta"));
  EXPECT_EQ(testing::read_file(path), "{\"op\":\"usage\"}\n{\"op\":\"meta\"}\n");
  EXPECT_FALSE(append_log((dir.path() / "missing.jsonl").string()));
}

TEST(ThreadLog, EachLineBoundsAndTrims) {
  testing::TempDir dir("acp-log");
  auto path = dir.path() / "l.jsonl";
  std::string big(200000, 'x');  // longer than one read
  testing::write_file(path, "one\r\n\n  two  \n" + big + "\nthree\nfour-cut");
  std::vector<std::string> got;
  ASSERT_TRUE(each_line(path.string(), 100000, [&](std::string_view l) { got.emplace_back(l); }));
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two", "three", "four-cut"}));
  EXPECT_FALSE(each_line((dir.path() / "none").string(), 50, [](std::string_view) {}));
}

}  // namespace
}  // namespace tolvo::acp
