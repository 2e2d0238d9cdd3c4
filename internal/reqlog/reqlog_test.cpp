#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/reqlog/reqlog.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::reqlog {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;

TEST(Reqlog, Word) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "-"},
      {"GET", "GET"},
      {"a b\tc", "a_b_c"},
      {"caf\xc3\xa9!", "caf_!"},
      {"\xf0\x9f\x98\x80x", "_x"},
      {"bad\xff", "bad_"},
      {std::string(200, 'a'), std::string(120, 'a')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(word(in), want);
}

TEST(Reqlog, Line) {
  Entry e;
  e.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797296454000));  // .000
  e.method = "GET";
  e.route = "/api/sessions/{id}";
  e.status = 200;
  e.device = "d41f";
  e.via = "channel";
  e.took = std::chrono::microseconds(12900);
  EXPECT_EQ(e.line(), "2026-12-15T01:00:54.000Z GET /api/sessions/{id} 200 code=- device=d41f via=channel ms=12\n");
  e.at += std::chrono::microseconds(123999);
  EXPECT_EQ(e.line().substr(0, 24), "2026-12-15T01:00:54.123Z");
  // The next second, then back to an earlier one: the second's text is never stale.
  e.at += std::chrono::seconds(1);
  EXPECT_EQ(e.line().substr(0, 24), "2026-12-15T01:00:55.123Z");
  e.at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797296394007));
  EXPECT_EQ(e.line().substr(0, 24), "2026-12-15T00:59:54.007Z");
}

TEST(Reqlog, WritesAndRotates) {
  TempDir d("reqlog-test");
  Log log(d.path() / "sub" / "requests.log", 1048576);
  Entry e;
  e.method = "GET";
  e.route = "/api/reach";
  e.status = 200;
  log.write(e);
  auto text = files::read(d.path() / "sub" / "requests.log");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(" GET /api/reach 200 code=- device=- via=- ms=0\n"), std::string::npos);
  EXPECT_EQ(fs::status(d.path() / "sub" / "requests.log").permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_TRUE(log.close());

  // A file at 1,048,000 bytes and a 600-byte line: the file moves aside.
  ASSERT_TRUE(files::write_atomic(d.path() / "sub" / "requests.log", std::string(1048000, 'x')));
  ASSERT_TRUE(files::write_atomic(d.path() / "sub" / "requests.log.1", "older"));
  e.route = std::string(120, 'r');
  e.code = std::string(120, 'c');
  e.device = std::string(120, 'd');
  e.via = std::string(120, 'v');
  e.method = std::string(100, 'm');
  ASSERT_GT(e.line().size(), 600u);
  log.write(e);
  EXPECT_EQ(fs::file_size(d.path() / "sub" / "requests.log.1"), 1048000u);
  EXPECT_EQ(fs::file_size(d.path() / "sub" / "requests.log"), e.line().size());

  // A line longer than the bound still goes into an empty file whole.
  TempDir d2("reqlog-test");
  Log tiny(d2.path() / "requests.log", 10);
  tiny.write(e);
  EXPECT_EQ(fs::file_size(d2.path() / "requests.log"), e.line().size());
  tiny.write(e);
  EXPECT_TRUE(fs::exists(d2.path() / "requests.log.1"));
}

TEST(Reqlog, ConcurrentWritersAcrossRotationsKeepLinesWholeAndFilesBounded) {
  TempDir d("reqlog-test");
  constexpr int64_t kMax = 20000;
  Log log(d.path() / "requests.log", kMax);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 500; ++i) {
        Entry e;
        e.method = "GET";
        e.route = "/api/t" + std::to_string(t);
        e.status = 200;
        e.device = std::string(40, char('a' + t));
        log.write(e);
      }
    });
  }
  writers.clear();
  ASSERT_TRUE(log.close());
  for (auto name : {"requests.log", "requests.log.1"}) {
    std::string text = tolvo::testing::read_file(d.path() / name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_LE(static_cast<int64_t>(text.size()), kMax) << name;
    std::istringstream lines(text);
    for (std::string l; std::getline(lines, l);) {
      auto t = l.find("/api/t");
      ASSERT_NE(t, std::string::npos) << l;
      char who = char('a' + (l[t + 6] - '0'));
      EXPECT_NE(l.find(" 200 code=- device=" + std::string(40, who) + " via=- ms=0"), std::string::npos) << l;
    }
    EXPECT_EQ(text.back(), '\n') << name;
  }
}

// Queued, the writer thread keeps every caller's lines in its order, whole, across rotations,
// and close() leaves them all on disk.
TEST(Reqlog, QueuedWritesKeepOrderAcrossRotations) {
  TempDir d("reqlog-test");
  constexpr int64_t kMax = 50000;  // one rotation: every line is kept in the two files
  Log log(d.path() / "requests.log", kMax, log::Writes::Queued);
  std::vector<std::jthread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&log, t] {
      for (int i = 0; i < 300; ++i) {
        Entry e;
        e.method = "GET";
        e.route = "/api/t" + std::to_string(t);
        e.status = 200;
        e.code = std::to_string(i);
        log.write(e);
      }
    });
  }
  writers.clear();
  ASSERT_TRUE(log.close());
  std::map<int, int> last;
  int lines = 0;
  for (auto name : {"requests.log.1", "requests.log"}) {
    std::string text = tolvo::testing::read_file(d.path() / name);
    EXPECT_LE(static_cast<int64_t>(text.size()), kMax) << name;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l); ++lines) {
      auto t = l.find("/api/t");
      auto c = l.find("code=");
      ASSERT_TRUE(t != std::string::npos && c != std::string::npos) << l;
      int who = l[t + 6] - '0', i = std::stoi(l.substr(c + 5));
      if (last.contains(who)) {
        EXPECT_GT(i, last[who]) << l;
      }
      last[who] = i;
    }
  }
  ASSERT_EQ(lines, 4 * 300);
  for (auto [who, i] : last) EXPECT_EQ(i, 299) << "the last line of writer " << who;
  log.write(Entry{});  // after close: written at once
  EXPECT_NE(tolvo::testing::read_file(d.path() / "requests.log").find(" 0 code=- "), std::string::npos);
}

TEST(Reqlog, UnwritableFolderDropsEntries) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TempDir d("reqlog-test");
  fs::permissions(d.path(), fs::perms::owner_read | fs::perms::owner_exec);
  Log log(d.path() / "requests.log", 1048576);
  log.write(Entry{});
  EXPECT_FALSE(fs::exists(d.path() / "requests.log"));
  EXPECT_TRUE(log.close());
}

// A data folder that cannot hold the file (here a plain file stands where the folder should
// be, which stops root too): every entry is dropped, nothing fails, and the log keeps trying.
TEST(Reqlog, FolderInTheWayDropsEntries) {
  TempDir d("reqlog-test");
  ASSERT_TRUE(files::write_atomic(d.path() / "data", "not a folder"));
  Log log(d.path() / "data" / "requests.log", 1048576);
  log.write(Entry{});
  log.write(Entry{});
  EXPECT_EQ(*files::read(d.path() / "data"), "not a folder");
  EXPECT_TRUE(log.close());
  fs::remove(d.path() / "data");
  log.write(Entry{});
  EXPECT_TRUE(fs::exists(d.path() / "data" / "requests.log"));
  EXPECT_EQ(fs::status(d.path() / "data").permissions() & fs::perms::all, fs::perms(0700));
}

TEST(Reqlog, OpenTouchesNothing) {
  TempDir d("reqlog-test");
  auto log = Log::open(d.path() / "none");
  EXPECT_EQ(log->path(), d.path() / "none" / "requests.log");
  EXPECT_FALSE(fs::exists(d.path() / "none"));
}

}  // namespace
}  // namespace tolvo::reqlog
