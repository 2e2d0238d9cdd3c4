// Files in a box without Docker: the real scripts run by a stand-in runtime whose "exec" runs
// them on this computer with a temporary home, and the listing's reader and the bounded runner.
#include <gtest/gtest.h>

#include <fstream>

#include "internal/sandbox/files.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {

// Reaches the manager's boxes to set one up as its bring-up would.
struct ManagerTest {
  static void add_box(Manager& m, const std::string& session, const std::string& state, std::optional<Runtime> rt) {
    std::lock_guard lock(m.mu_);
    auto b = std::make_shared<Box>();
    b->session = session;
    b->name = name_for(session);
    b->state = state;
    m.boxes_[session] = b;
    m.rt_ = rt;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A runtime whose "exec -i NAME cmd..." runs cmd here with HOME at home, logging each call.
struct FakeBox {
  FakeBox() {
    std::string body = "echo \"$@\" >> '" + (log_dir.path() / "calls").string() + "'\nshift 3\nHOME='" +
                       home.path().string() + "' exec \"$@\"\n";
    rt = Runtime{"docker", programs.add("docker", body).string()};
    ManagerTest::add_box(m, "sess-0001", "running", rt);
  }
  int calls() const {
    std::ifstream f(log_dir.path() / "calls");
    int n = 0;
    std::string line;
    while (std::getline(f, line)) ++n;
    return n;
  }
  TempDir home{"tolvo-box-home"}, log_dir{"tolvo-box-log"};
  testing::FakePrograms programs;
  Runtime rt;
  Manager m;
};

TEST(SandboxFiles, PutNeverOverwritesAndNumbersTheCopies) {
  FakeBox b;
  const std::string up = (b.home.path() / "Uploads").string();
  struct Case {
    std::string name, want;
  } cases[] = {
      {"report.pdf", up + "/report.pdf"},
      {"report.pdf", up + "/report (2).pdf"},
      {"report.pdf", up + "/report (3).pdf"},
      {"archive.tar.gz", up + "/archive.tar.gz"},
      {"archive.tar.gz", up + "/archive.tar (2).gz"},
      {"README", up + "/README"},
      {"README", up + "/README (2)"},
      {"../../etc/passwd", up + "/passwd"},
  };
  for (const auto& c : cases) {
    auto got = b.m.put(Context::background(), "sess-0001", c.name, "data of " + c.name);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(testing::read_file(*got), "data of " + c.name);
  }
}

TEST(SandboxFiles, SizeAndPathRefusalsRunNothing) {
  FakeBox b;
  auto big = b.m.put(Context::background(), "sess-0001", "big", std::string(kFileMax + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrTooLarge));
  for (std::string path : {"/home/agent", "/home/agent/../etc/passwd", "relative/file", "/etc/passwd"}) {
    auto got = b.m.get(Context::background(), "sess-0001", path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "sandbox: only files in the home folder") << path;
  }
  EXPECT_EQ(b.calls(), 0);
  // Exactly the limit goes in.
  auto whole = b.m.put(Context::background(), "sess-0001", "whole", std::string(kFileMax, 'x'));
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(std::filesystem::file_size(*whole), static_cast<uintmax_t>(kFileMax));
}

TEST(SandboxFiles, OnlyARunningBoxWithAKnownRuntimeTakesCommands) {
  struct Case {
    std::string state;
    bool runtime;
  } cases[] = {{"starting", true}, {"stopped", true}, {"failed", true}, {"running", false}};
  for (const auto& c : cases) {
    Manager m;
    ManagerTest::add_box(m, "sess-0001", c.state, c.runtime ? std::optional(Runtime{"docker", "/bin/false"}) : std::nullopt);
    auto p = m.put(Context::background(), "sess-0001", "a", "b");
    auto f = m.files(Context::background(), "sess-0001");
    auto g = m.get(Context::background(), "sess-0001", "/home/agent/a");
    ASSERT_FALSE(p);
    ASSERT_FALSE(f);
    ASSERT_FALSE(g);
    EXPECT_TRUE(p.error().is(ErrNotRunning) && f.error().is(ErrNotRunning) && g.error().is(ErrNotRunning)) << c.state;
  }
  Manager none;
  auto f = none.files(Context::background(), "sess-0001");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(ErrNotRunning));
}

TEST(SandboxFiles, TheListingScriptFindsTheLikelyFiles) {
  FakeBox b;
  for (std::string f : {"Downloads/a.txt", "Desktop/b.png", "Uploads/c.pdf", "top.md", ".hidden", "Downloads/.h",
                        "Documents/deep.txt"}) {
    testing::write_file(b.home.path() / f, "x");
  }
  auto got = b.m.files(Context::background(), "sess-0001");
  ASSERT_TRUE(got) << got.error().message();
  std::set<std::string> paths;
  for (const auto& f : *got) paths.insert(f.path);
  EXPECT_EQ(paths, (std::set<std::string>{"/home/agent/Downloads/a.txt", "/home/agent/Desktop/b.png",
                                          "/home/agent/Uploads/c.pdf", "/home/agent/top.md"}));
}

TEST(ToolArgv, TheBoxsToolServerThroughTheRuntimesExec) {
  Manager m;
  Box box;
  box.name = "tolvo-sbx-abc";
  EXPECT_TRUE(m.tool_argv(box, "desktop").empty());  // no runtime yet
  ManagerTest::add_box(m, "abc", "running", Runtime{"docker", "/usr/bin/docker"});
  struct Case {
    std::string name, kind;
    std::vector<std::string> want;
  } cases[] = {
      {"tolvo-sbx-abc", "desktop", {"/usr/bin/docker", "exec", "-i", "tolvo-sbx-abc", "tolvo-desktop-mcp"}},
      {"pelk-sbx-abc", "desktop", {"/usr/bin/docker", "exec", "-i", "pelk-sbx-abc", "pelk-desktop-mcp"}},
      {"tolvo-sbx-abc", "browser",
       {"/usr/bin/docker", "exec", "-i", "tolvo-sbx-abc", "playwright-mcp", "--cdp-endpoint", "http://127.0.0.1:9222"}},
      {"tolvo-sbx-abc", "Desktop",
       {"/usr/bin/docker", "exec", "-i", "tolvo-sbx-abc", "playwright-mcp", "--cdp-endpoint", "http://127.0.0.1:9222"}},
  };
  for (const auto& c : cases) {
    box.name = c.name;
    EXPECT_EQ(m.tool_argv(box, c.kind), c.want) << c.name << " " << c.kind;
  }
}

TEST(SandboxFiles, ParseFiles) {
  // Equal times keep the listing's order; the fraction is cut, not rounded.
  const std::string out =
      "1700000000.9\t10\tDownloads/a.txt\n"
      "1700000005.0\t20\tDesktop/b\tc.txt\n"
      "1700000000.9\t30\tUploads/same.txt\n"
      "bad\t1\tx\n"
      "1700000001\tbad\tx\n"
      "1700000001\t1\n"
      "1700000002\t40\t./top.md\n"
      "1700000003\t50\ttop.md\n"
      "1700000004\t60\t../../etc/passwd\n"
      "1700000004\t-1\t.\n";
  auto got = parse_files(out);
  struct Want {
    std::string path, name;
    int64_t size;
    std::string modified;
  } want[] = {
      {"/home/agent/Desktop/b\tc.txt", "bc.txt", 20, "2023-11-14T22:13:25Z"},
      {"/home/agent/top.md", "top.md", 40, "2023-11-14T22:13:22Z"},
      {"/home/agent/Downloads/a.txt", "a.txt", 10, "2023-11-14T22:13:20Z"},
      {"/home/agent/Uploads/same.txt", "same.txt", 30, "2023-11-14T22:13:20Z"},
  };
  ASSERT_EQ(got.size(), std::size(want));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path, want[i].path) << i;
    EXPECT_EQ(got[i].name, want[i].name) << i;
    EXPECT_EQ(got[i].size, want[i].size) << i;
    EXPECT_EQ(got[i].modified, want[i].modified) << i;
  }
  // 250 files: the 200 newest.
  std::string many;
  for (int i = 0; i < 250; ++i) many += std::to_string(1700000000 + i) + "\t1\tf" + std::to_string(i) + "\n";
  auto newest = parse_files(many);
  ASSERT_EQ(newest.size(), 200u);
  EXPECT_EQ(newest.front().name, "f249");
  EXPECT_EQ(newest.back().name, "f50");
}

TEST(SandboxFiles, ThePipeBoundsWhatComesBack) {
  auto sh = [](std::string script) { return std::vector<std::string>{"sh", "-c", script}; };
  auto ok = pipe(Context::background(), sh("cat"), "hello", 5);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "hello");
  auto more = pipe(Context::background(), sh("yes"), "", 1000);
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().is(ErrTooMuch));
  auto said = pipe(Context::background(), sh("echo '  it broke  ' >&2; exit 3"), "", 10);
  ASSERT_FALSE(said);
  EXPECT_EQ(said.error().message(), "it broke");
  auto quiet = pipe(Context::background(), sh("exit 4"), "", 10);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().message(), "exit status 4");
  // Standard error is kept to its first 4096 bytes however much comes.
  auto loud = pipe(Context::background(), sh("head -c 100000 /dev/zero | tr '\\0' e >&2; exit 1"), "", 10);
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().message(), std::string(4096, 'e'));
  // The time limit kills a child that never ends, and what it left is the failure.
  auto t0 = std::chrono::steady_clock::now();
  auto slow = pipe(Context::background().with_timeout(300ms), sh("echo waiting >&2; exec sleep 60"), "", 10);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "waiting");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, testing::slack(10s));
}

}  // namespace
}  // namespace tolvo::sandbox
