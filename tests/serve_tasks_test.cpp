// The serve wiring's task runner: a failure escaping a guarded background task is recorded
// as a report and then ends the process.
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/tolvo/serve_tasks.hpp"
#include "internal/diag/diag.hpp"
#include "tests/harness.hpp"

namespace tolvo::cli {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, FailureInAGuardedTaskIsRecordedAndEndsTheProcess) {
  test::TempDir data("tolvo-tasks");
  EXPECT_DEATH(
      {
        auto rec = diag::start(data.path(), "0.21.0");
        if (!rec) std::exit(3);
        Tasks t;
        t.go("sweep", [] { throw std::runtime_error("sweep went wrong"); });
        t.join();
        std::exit(0);  // not reached when the failure ends the process
      },
      "");
  size_t reports = 0;
  for (auto& e : std::filesystem::directory_iterator(data.path() / "diagnostics")) {
    auto n = e.path().filename().string();
    if (n.size() == 21 && n.ends_with(".json")) ++reports;
  }
  EXPECT_EQ(reports, 1u);
}

TEST(Tasks, EveryRunsUntilTheContextEnds) {
  auto ctx = Context::background().child();
  std::atomic<int> runs{0};
  Tasks t;
  t.go("tick", [&] { every(ctx, 10ms, [&] { ++runs; }); });
  std::this_thread::sleep_for(100ms);
  ctx.cancel();
  t.join();  // returns only because the task noticed the end
  EXPECT_GE(runs.load(), 3);
}

}  // namespace
}  // namespace tolvo::cli
