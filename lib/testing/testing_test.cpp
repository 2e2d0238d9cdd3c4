#include "lib/testing/testing.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace tolvo::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(TempDir, FreshAndRemovedEvenWhenLockedInside) {
  fs::path kept;
  {
    TempDir a("testing-test"), b("testing-test");
    kept = a.path();
    EXPECT_TRUE(fs::is_directory(a.path()));
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(a.path().filename().string().starts_with("testing-test-"));
    EXPECT_TRUE(fs::is_empty(a.path()));
    write_file(a.path() / "deep" / "inner" / "f", "x");
    fs::permissions(a.path() / "deep" / "inner", fs::perms::none);
    fs::permissions(a.path() / "deep", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ScopedEnv, PutsBackWhatWasThere) {
  ::setenv("TESTING_TEST_SET", "before", 1);
  ::setenv("TESTING_TEST_GONE", "there", 1);
  ::unsetenv("TESTING_TEST_NEW");
  {
    ScopedEnv env;
    env.set("TESTING_TEST_SET", "one");
    env.set("TESTING_TEST_SET", "two");  // the first old value is what comes back
    env.unset("TESTING_TEST_GONE");
    env.set("TESTING_TEST_NEW", "");
    EXPECT_STREQ(std::getenv("TESTING_TEST_SET"), "two");
    EXPECT_EQ(std::getenv("TESTING_TEST_GONE"), nullptr);
    EXPECT_STREQ(std::getenv("TESTING_TEST_NEW"), "");
  }
  EXPECT_STREQ(std::getenv("TESTING_TEST_SET"), "before");
  EXPECT_STREQ(std::getenv("TESTING_TEST_GONE"), "there");
  EXPECT_EQ(std::getenv("TESTING_TEST_NEW"), nullptr);
  ::unsetenv("TESTING_TEST_SET");
  ::unsetenv("TESTING_TEST_GONE");
}

TEST(Files, WriteReadAndModes) {
  TempDir t("testing-test");
  const fs::path p = t.path() / "a" / "b.bin";
  const std::string bytes("one\0two\r\n", 9);
  write_file(p, bytes);
  EXPECT_EQ(read_file(p), bytes);
  write_file(p, "short", fs::perms(0640));  // replaces, never appends
  EXPECT_EQ(read_file(p), "short");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(read_file(t.path() / "missing"), "");
  EXPECT_THROW(write_file(p / "under-a-file", "x"), std::runtime_error);
}

// What a shell command line prints, run under this process's PATH.
std::string shell_output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(FakePrograms, FoundFirstUntilTheyGo) {
  const std::string before = search_path();
  {
    FakePrograms bin("testing-test");
    EXPECT_EQ(bin.add("testing-test-tool", "echo fake \"$@\"\n"), bin.dir() / "testing-test-tool");
    EXPECT_EQ(bin.path(), bin.dir().string() + ":" + before);
    EXPECT_EQ(shell_output("testing-test-tool a b 2>/dev/null"), "");
    bin.put_first();
    EXPECT_EQ(shell_output("testing-test-tool a b"), "fake a b\n");
    bin.put_alone();
    EXPECT_EQ(search_path(), bin.dir().string());
    EXPECT_EQ(shell_output("testing-test-tool c"), "fake c\n");
  }
  EXPECT_EQ(search_path(), before);
}

TEST(LogFile, HoldsWhatItsLevelLetsThrough) {
  LogFile info, debug(log::Level::Debug);
  for (auto* f : {&info, &debug}) {
    f->logger()->debug("quiet");
    f->logger()->info("loud", {{"k", "v"}});
  }
  EXPECT_EQ(info.text().find("msg=quiet"), std::string::npos) << info.text();
  EXPECT_NE(info.text().find("level=INFO msg=loud k=v\n"), std::string::npos) << info.text();
  EXPECT_NE(debug.text().find("level=DEBUG msg=quiet\n"), std::string::npos) << debug.text();
  EXPECT_NE(info.path(), debug.path());
}

TEST(Loopback, ListenConnectAndTakenPorts) {
  int port = 0;
  int server = listen_loopback(0, &port);
  ASSERT_GE(server, 0);
  ASSERT_GT(port, 0);
  int client = connect_loopback(port);
  EXPECT_GE(client, 0);
  EXPECT_EQ(listen_loopback(port), -1) << "a listening port counts as taken";
  ::close(client);
  ::close(server);
  EXPECT_EQ(connect_loopback(port), -1) << "nothing answers on a closed port";
}

TEST(Binary, InTheBuildTree) {
  EXPECT_EQ(tolvo_binary(), build_dir() / "cmd/tolvo/tolvo");
  EXPECT_EQ(tolvo_binary("tolvo-launchd"), build_dir() / "cmd/tolvo/tolvo-launchd");
  EXPECT_TRUE(fs::exists(source_dir() / "lib/testing/testing.hpp"));
}

TEST(WaitUntil, HoldsLateOrTimesOut) {
  std::atomic<bool> flag{false};
  std::jthread later([&] {
    std::this_thread::sleep_for(50ms);
    flag = true;
  });
  EXPECT_TRUE(wait_until([&] { return flag.load(); }, 5s, 5ms));

  int calls = 0;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_until([&] { return ++calls < 0; }, 60ms, 10ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  EXPECT_GE(calls, 2);  // polled, and asked once more at the end
}

}  // namespace
}  // namespace tolvo::testing
