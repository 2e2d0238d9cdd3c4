#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::log {
namespace {

TEST(Log, QuotesValuesOnlyWhenNeeded) {
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"relay", "relay"},
      {"a b", "\"a b\""},
      {"k=v", "\"k=v\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"", "\"\""},
      {"line\nnext", "\"line\\nnext\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("bad\xff"), "\"bad\\xff\""},
      {"h\xc3\xa9llo", "h\xc3\xa9llo"},             // printable unicode stays bare
      {"\xe2\x80\xa8", "\"\\u2028\""},               // line separator is quoted
      {"C:\\dir", "C:\\dir"},                        // a backslash alone stays bare
      {"/api/x?y", "/api/x?y"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_value(c.in), c.want) << c.in;
}

TEST(Log, LineShape) {
  Logger l(-1, Level::Debug);
  std::string line = l.format(Level::Warn, "relay", {{"n", 3}, {"ok", true}, {"why", "no route"}, {"my key", ""}});
  RE2 shape(R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d) level=WARN msg=relay n=3 ok=true why="no route" "my key"="")");
  EXPECT_TRUE(RE2::FullMatch(line, shape)) << line;
  EXPECT_NE(l.format(Level::Error, "a b", {}).find(" level=ERROR msg=\"a b\""), std::string::npos);
  EXPECT_NE(l.format(Level::Debug, "x", {}).find(" level=DEBUG "), std::string::npos);
  EXPECT_NE(l.format(Level::Info, "x", {{"err", Error("acp: busy")}}).find("err=\"acp: busy\""),
            std::string::npos);
}

TEST(Log, FloatsAsShortestG) {
  std::map<double, std::string> cases = {
      {0.1, "0.1"},       {1.5, "1.5"},         {100.0, "100"},       {123456.0, "123456"},
      {1e6, "1e+06"},     {1234567.0, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {-2.25, "-2.25"},   {0.0, "0"},           {1.0 / 3, "0.3333333333333333"}};
  for (auto [v, want] : cases) EXPECT_EQ(Attr("v", v).value, want) << v;
}

TEST(Log, LevelFiltersAndLinesNeverInterleave) {
  for (Writes how : {Writes::Direct, Writes::Queued}) {
    SCOPED_TRACE(how == Writes::Queued ? "queued" : "direct");
    // A pipe: long lines (past its atomic size) would mix with each other, and short ones would
    // land inside them, unless long lines are written alone.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string got;
    std::jthread reader([&] {
      char buf[65536];
      ssize_t n;
      while ((n = read(p[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    });
    {
      Logger l(p[1], Level::Info);
      if (how == Writes::Queued) l.queue_writes();
      l.debug("hidden");
      EXPECT_FALSE(l.enabled(Level::Debug));
      std::string big(5000, 'x'), small(100, 'x');
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
          for (int i = 0; i < 200; ++i) l.info("spin", {{"t", t}, {"i", i}, {"pad", t % 2 ? big : small}});
        });
    }
    close(p[1]);
    reader.join();
    close(p[0]);
    std::istringstream in(got);
    std::string line, pad;
    int n = 0;
    RE2 shape("time=\\S+ level=INFO msg=spin t=(\\d) i=(\\d+) pad=(x+)");
    int t = 0, i = 0;
    std::map<int, int> next;  // each thread's lines in the order it logged them
    while (std::getline(in, line)) {
      ++n;
      ASSERT_TRUE(RE2::FullMatch(line, shape, &t, &i, &pad)) << line.substr(0, 200);
      ASSERT_EQ(pad.size(), t % 2 ? 5000u : 100u);
      ASSERT_EQ(i, next[t]++) << "thread " << t;
    }
    EXPECT_EQ(n, 8 * 200);
  }
}

// A queued logger: an error is out before its call returns, what is queued is out after
// close(), and lines after close() are written directly.
TEST(Log, QueuedLinesReachTheFile) {
  tolvo::testing::TempDir d("log-queue");
  std::string path = (d.path() / "out.log").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto text = [&] { return tolvo::testing::read_file(path); };
  Logger l(fd, Level::Info);
  l.queue_writes();
  l.info("first");
  l.error("second");
  EXPECT_NE(text().find("msg=second"), std::string::npos);
  EXPECT_LT(text().find("msg=first"), text().find("msg=second"));
  for (int i = 0; i < 1000; ++i) l.info("many", {{"i", i}});
  l.close();
  EXPECT_NE(text().find("i=999"), std::string::npos);
  l.info("after");
  EXPECT_NE(text().find("msg=after"), std::string::npos);
  ::close(fd);
}

// A full queue holds its callers until the writer takes the lines: none is dropped.
TEST(LineQueue, FullQueueWaitsAndKeepsEveryLine) {
  std::vector<std::string> out;
  std::atomic<int> batches{0};
  LineQueue q(
      [&](const std::vector<std::string>& lines) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a slow disk
        out.insert(out.end(), lines.begin(), lines.end());
        ++batches;
      },
      /*max_bytes=*/64);
  for (int i = 0; i < 300; ++i) q.push(std::to_string(i) + "\n");
  q.flush();
  ASSERT_EQ(out.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(out[size_t(i)], std::to_string(i) + "\n");
  EXPECT_GT(batches.load(), 10) << "the bound was not kept";
  q.close();
  q.push("late\n");
  EXPECT_EQ(out.back(), "late\n");
}

TEST(Log, DefaultLoggerIsReplaceable) {
  auto before = default_logger();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->level(), Level::Info);
  auto mine = std::make_shared<Logger>(-1, Level::Debug);
  set_default(mine);
  EXPECT_EQ(default_logger(), mine);
  set_default(before);
}

}  // namespace
}  // namespace tolvo::log
