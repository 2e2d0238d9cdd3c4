#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "internal/diag/internal.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

using namespace tolvo;
using namespace tolvo::diag;

namespace {

using tolvo::testing::read_file;

// A data folder; diag() is where its diagnostics go.
struct DataDir : tolvo::testing::TempDir {
  DataDir() : TempDir("diag-test") {}
  fs::path diag() const { return path() / "diagnostics"; }
};

// Runs the crasher on dir; returns its wait status.
int run_crasher(const fs::path& dir, const char* mode, const char* crash) {
  const std::string crasher = (tolvo::testing::build_dir() / "internal/diag/diag_crasher").string();
  pid_t pid = fork();
  if (pid == 0) {
    if (crash) setenv("TOLVO_TEST_CRASH", crash, 1);
    else unsetenv("TOLVO_TEST_CRASH");
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);  // the crash text also goes to standard error
    execl(crasher.c_str(), crasher.c_str(), dir.c_str(), mode, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

std::vector<Report> queued(const fs::path& dir) {
  std::vector<Report> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (!name.ends_with(".json") || name == "consent.json") continue;
    auto body = files::read(e.path());
    if (!body) continue;
    auto r = parse_report(*body);
    if (r) out.push_back(*r);
  }
  return out;
}

// Under ThreadSanitizer a fatal signal reaches the handler through the sanitizer's own
// frames, so a crash report cannot start where the fault was.
#if TOLVO_TSAN
#define SKIP_CRASH_FRAMES_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer's frames sit under the signal handler"
#else
#define SKIP_CRASH_FRAMES_UNDER_TSAN() (void)0
#endif

bool has_frame(const Report& r, std::string_view name) {
  for (auto& f : r.frames)
    if (f.name == name) return true;
  return false;
}

#if TOLVO_TEST_HOOKS
TEST(RealCrash, SignalBecomesAFatalReportAtTheNextStart) {
  SKIP_CRASH_FRAMES_UNDER_TSAN();
  DataDir d;
  int st = run_crasher(d.path(), "plain", "segv");
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  std::string out = read_file(d.diag() / "crash.out");
  EXPECT_TRUE(out.starts_with("fatal error: segmentation violation\n[signal SIGSEGV: ")) << out;
  EXPECT_TRUE(queued(d.diag()).empty());

  ASSERT_EQ(run_crasher(d.path(), "plain", nullptr), 0);
  auto reports = queued(d.diag());
  ASSERT_EQ(reports.size(), 1u) << out;
  const Report& r = reports[0];
  EXPECT_EQ(r.kind, "fatal");
  EXPECT_EQ(r.source, "bridge");
  EXPECT_EQ(r.version, "0.21.0");
  EXPECT_EQ(r.reason, "segmentation violation");
  ASSERT_TRUE(r.exception);
  EXPECT_EQ(r.exception->name, "segmentation violation SIGSEGV");
  EXPECT_EQ(r.exception->signal, 11);
  ASSERT_FALSE(r.frames.empty()) << out;
  EXPECT_EQ(r.frames[0].name, "tolvo::diag::(anonymous namespace)::crash_by_fault") << out;
  EXPECT_TRUE(r.frames[0].file.starts_with("recorder.cpp:")) << r.frames[0].file;
  EXPECT_TRUE(has_frame(r, "tolvo::diag::test_crash_hook")) << out;
  EXPECT_TRUE(has_frame(r, "main")) << out;
  for (auto& f : r.frames) EXPECT_EQ(f.name.find("on_signal"), std::string::npos) << f.name;
  // The clean run closed normally: no crash file is left.
  EXPECT_FALSE(fs::exists(d.diag() / "crash.out"));
}

TEST(RealCrash, UncaughtExceptionBecomesAPanicReport) {
  DataDir d;
  int st = run_crasher(d.path(), "plain", "throw");
  ASSERT_TRUE(WIFSIGNALED(st)) << st;
  EXPECT_EQ(WTERMSIG(st), SIGABRT);
  std::string out = read_file(d.diag() / "crash.out");
  EXPECT_TRUE(out.starts_with("panic: test crash: thrown on request\n\nthread ")) << out;

  ASSERT_EQ(run_crasher(d.path(), "plain", nullptr), 0);
  auto reports = queued(d.diag());
  ASSERT_EQ(reports.size(), 1u) << out;
  const Report& r = reports[0];
  EXPECT_EQ(r.kind, "panic");
  EXPECT_EQ(r.reason, "test crash: thrown on request");
  EXPECT_EQ(r.exception->name, "test crash: thrown on request");
  EXPECT_FALSE(r.exception->signal);
  ASSERT_FALSE(r.frames.empty()) << out;
  // The terminate machinery is skipped: the innermost frame is the throwing function.
  EXPECT_EQ(r.frames[0].name, "tolvo::diag::(anonymous namespace)::crash_by_throw") << out;
  EXPECT_TRUE(has_frame(r, "main"));
}

TEST(RealCrash, GuardedFailureIsRecordedOnceAndMarkedRecovered) {
  for (const char* mode : {"guarded", "thread"}) {
    SCOPED_TRACE(mode);
    DataDir d;
    int st = run_crasher(d.path(), mode, "throw");
    ASSERT_TRUE(WIFSIGNALED(st));
    EXPECT_EQ(WTERMSIG(st), SIGABRT);
    // The guard stored its report before the process ended.
    auto reports = queued(d.diag());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "panic");
    EXPECT_EQ(reports[0].exception->name, "string: test crash: thrown on request");
    // Its frames are those of the throw, not of the guard that caught it.
    ASSERT_FALSE(reports[0].frames.empty());
    EXPECT_EQ(reports[0].frames[0].name, "tolvo::diag::(anonymous namespace)::crash_by_throw");
    EXPECT_TRUE(has_frame(reports[0], "tolvo::diag::test_crash_hook"));
    std::string out = read_file(d.diag() / "crash.out");
    EXPECT_NE(out.find("[recovered]"), std::string::npos) << out;

    ASSERT_EQ(run_crasher(d.path(), "plain", nullptr), 0);
    reports = queued(d.diag());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].count, 1);
    EXPECT_FALSE(fs::exists(d.diag() / "crash.out"));
  }
}

#endif  // TOLVO_TEST_HOOKS

TEST(RealCrash, StackOverflowIsReportedFromTheAlternateStack) {
  SKIP_CRASH_FRAMES_UNDER_TSAN();
  DataDir d;
  int st = run_crasher(d.path(), "overflow", nullptr);
  ASSERT_TRUE(WIFSIGNALED(st));
  EXPECT_EQ(WTERMSIG(st), SIGSEGV);
  ASSERT_EQ(run_crasher(d.path(), "plain", nullptr), 0);
  auto reports = queued(d.diag());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "fatal");
  ASSERT_FALSE(reports[0].frames.empty());
  EXPECT_EQ(reports[0].frames[0].name, "(anonymous namespace)::deep");
}

TEST(Recorder, StartCollectsAnEarlierCrash) {
  DataDir d;
  ASSERT_TRUE(files::make_dirs(d.diag()));
  {
    std::ofstream(d.diag() / "crash.out") << "panic: boom\n\ngoroutine 1 [running]:\nmain.f()\n\t/x/f.go:1\n";
  }
  struct timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d.diag() / "crash.out").c_str(), times, 0), 0);
  auto rec = start(d.path(), "0.21.0");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(current(), *rec);
  auto reports = queued(d.diag());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].kind, "panic");
  EXPECT_EQ(reports[0].at, 1700000000250);
  EXPECT_TRUE(fs::exists(d.diag() / "crash.out"));
  EXPECT_EQ(fs::file_size(d.diag() / "crash.out"), 0u);
  struct stat st{};
  ASSERT_EQ(stat((d.diag() / "crash.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(d.diag().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  (*rec)->close();
  EXPECT_FALSE(fs::exists(d.diag() / "crash.out"));
  EXPECT_EQ(current(), nullptr);
  (*rec)->close();  // a second close does nothing
}

TEST(Recorder, RecoveredEmptyAndOversizedCrashFiles) {
  DataDir d;
  ASSERT_TRUE(files::make_dirs(d.diag()));
  auto crash = d.diag() / "crash.out";
  {
    std::ofstream(crash) << "panic: boom [recovered]\n\tpanic: boom\n\ngoroutine 1 [running]:\n";
  }
  auto rec = start(d.path(), "0.21.0");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(queued(d.diag()).empty());
  EXPECT_EQ(fs::file_size(crash), 0u);
  (*rec)->close();

  // Only the first 256 KiB are read: a panic line past them makes no report.
  {
    std::ofstream out(crash);
    std::string noise(1023, 'n');
    for (int i = 0; i < 300; ++i) out << noise << "\n";
    out << "panic: too late\n\ngoroutine 1 [running]:\n";
  }
  rec = start(d.path(), "0.21.0");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(queued(d.diag()).empty());
  (*rec)->close();

  {
    std::ofstream(crash) << "";
  }
  rec = start(d.path(), "0.21.0");
  ASSERT_TRUE(rec);
  EXPECT_TRUE(queued(d.diag()).empty());
  (*rec)->close();
}

[[gnu::noinline]] void throw_out_of_range() { throw std::out_of_range("slot 7 of 3"); }

[[gnu::noinline]] void fault_handler() {
  try {
    throw_out_of_range();
  } catch (...) {
    auto ep = std::current_exception();
    // What runs between the catch and the report (logging, say) may throw and catch as well.
    for (int i = 0; i < 2; ++i) {
      try {
        throw std::runtime_error("noise");
      } catch (...) {
      }
    }
    record_panic(ep);
  }
}

TEST(Recorder, RecordPanicKeepsTheThrowSiteAndType) {
  DataDir d;
  auto rec = start(d.path(), "0.21.0");
  ASSERT_TRUE(rec);
  fault_handler();
  auto reports = queued(d.diag());
  ASSERT_EQ(reports.size(), 1u);
  // A std::out_of_range is a runtime failure: its text, normalised, without the "string: " mark.
  EXPECT_EQ(reports[0].exception->name, "slot # of #");
  ASSERT_FALSE(reports[0].frames.empty());
  EXPECT_EQ(reports[0].frames[0].name, "(anonymous namespace)::throw_out_of_range");
  EXPECT_TRUE(has_frame(reports[0], "(anonymous namespace)::fault_handler"));

  // On another thread the same exception has no throw site: the stack of the report's caller.
  std::exception_ptr ep;
  try {
    throw_out_of_range();
  } catch (...) {
    ep = std::current_exception();
  }
  std::thread([&] { record_panic(ep); }).join();
  EXPECT_EQ(queued(d.diag()).size(), 2u);  // other frames, so another signature
  (*rec)->close();
}

TEST(Recorder, GuardAndAgentHook) {
  // Without a recorder the guard passes the failure on and writes nothing.
  EXPECT_THROW(guard([] { throw std::runtime_error("lost"); }), std::runtime_error);

  DataDir d;
  auto rec = start(d.path(), "0.21.0");
  ASSERT_TRUE(rec);
  EXPECT_EQ(guard([] { return 7; }), 7);
  EXPECT_TRUE(queued(d.diag()).empty());
  EXPECT_THROW(guard([] { throw std::runtime_error("disk full at 12"); }), std::runtime_error);
  auto reports = queued(d.diag());
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].exception->name, "string: disk full at #");
  for (auto& f : reports[0].frames) EXPECT_FALSE(f.name.starts_with("tolvo::diag::")) << f.name;

  (*rec)->agent("claude", std::nullopt, "Error: nothing");
  EXPECT_EQ(queued(d.diag()).size(), 1u);
  (*rec)->agent("claude", AgentEnd::exited(1), "Error: rate limit reached (429)\nbye\n");
  EXPECT_EQ(queued(d.diag()).size(), 2u);
  (*rec)->close();
}

}  // namespace
