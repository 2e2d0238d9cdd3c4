// A real fault: the crash source's file and objects of the crashed run become, at the next
// start, a crash whose first frame addr2line names as the faulting function; the report
// then reaches the built bridge and is kept.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <thread>

#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/crash/reporter.hpp"
#include "Tolvo_Companion/platform/crashsource/crashsource.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "Tolvo_Companion/core/crash/testing/aimed.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The one report the folder's leftovers make at the next start.
CrashReport next_start(const fs::path& dir, std::vector<json>& payloads) {
  CrashSource source(dir.string(), {.version = "0.3.0", .os = "Linux"});
  payloads = source.start();
  EXPECT_EQ(payloads.size(), 1u);
  auto inputs = payloads.empty() ? std::vector<CrashInput>{} : crash_inputs(payloads[0]);
  EXPECT_EQ(inputs.size(), 1u);
  return inputs.empty() ? CrashReport{} : make_crash_report("companion", inputs[0]);
}

TEST(CrashSource, UuidAndObjects) {
  EXPECT_EQ(uuid_of(std::string("\x01\x02\xab\xcd", 4)), "0102ABCD-0000-0000-0000-000000000000");
  auto objects = loaded_objects();
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects[0].name, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(objects[0].uuid.size(), 36u);  // the build gives every program a build-id
  EXPECT_FALSE(crash_payload("nothing here\n", objects, {}, 0));
}

TEST(CrashSource, RealFaultMapsBackAndIsKept) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "needs a build with test hooks";
  tolvo::testing::TempDir dir;
  auto ran = proc::run(Context::background(), proc::Spec{.argv = {CRASHER, dir.path().string()}});
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_EQ(ran->exit.signal, SIGSEGV);

  std::vector<json> payloads;
  auto report = next_start(dir.path(), payloads);
  EXPECT_EQ(report.kind, "crash");
  ASSERT_TRUE(report.exception && report.exception->signal);
  EXPECT_EQ(*report.exception->signal, 11);
  ASSERT_FALSE(report.frames.empty());
  auto id = proc::run(Context::background(), proc::Spec{.argv = {"readelf", "-n", CRASHER}});
  ASSERT_TRUE(id);
  auto at = id->out.find("Build ID: ");
  ASSERT_NE(at, std::string::npos);
  std::string hex = id->out.substr(at + 10, 32);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  EXPECT_EQ(report.frames[0].binary, uuid_of(bytes));
  char offset[32];
  std::snprintf(offset, sizeof offset, "0x%llx", static_cast<unsigned long long>(report.frames[0].offset));
  auto named = proc::run(Context::background(), proc::Spec{.argv = {"addr2line", "-f", "-C", "-e", CRASHER, offset}});
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_NE(named->out.find("crash_by_fault"), std::string::npos) << named->out;

  // Handed over with consent on, the bridge keeps it.
  tolvo::testing::ScopedEnv env;
  auto aimed = testing::aimed_bridge(env, true);
  ASSERT_TRUE(aimed);
  auto& bridge = *aimed;
  ManualExecutor ex;
  Requests requests(ex);
  MemoryDefaults defaults;
  Consent::answer(true, defaults, "d");
  CrashReporter reporter(requests, defaults, "d");
  reporter.did_receive(payloads);
  ex.run_until([&] { return !reporter.handing() && requests.in_flight() == 0 && ex.ready() == 0; }, 30s);
  EXPECT_TRUE(reporter.read_queue().empty());
  size_t kept = 0;
  for (const auto& e : fs::directory_iterator(bridge.dir() / "diagnostics"))
    kept += e.path().extension() == ".json" && e.path().filename() != "consent.json";
  EXPECT_EQ(kept, 1u);
}

}  // namespace
}  // namespace tolvo::companion

namespace tolvo::companion {
namespace {

// A loop of its own: items run in order, the watchdog told of each wake-up and wait.
class Loop {
 public:
  // The folder is given before the thread starts, which reads it.
  explicit Loop(std::string folder) : folder_(std::move(folder)), thread_([this] { run(); }) {}
  ~Loop() {
    post({});
    thread_.join();
  }
  void post(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(fn));
    cv_.notify_one();
  }
  std::unique_ptr<HangWatchdog> dog;
  std::atomic<bool> ready{false};

 private:
  void run() {
    dog = std::make_unique<HangWatchdog>(folder_, [this](std::function<void()> fn) { post(std::move(fn)); });
    ready = true;
    std::unique_lock lock(mu_);
    for (;;) {
      dog->blocking();
      cv_.wait(lock, [&] { return !items_.empty(); });
      dog->awake();
      auto fn = std::move(items_.front());
      items_.pop_front();
      if (!fn) break;
      lock.unlock();
      fn();
      lock.lock();
    }
    lock.unlock();
    dog.reset();
  }
  const std::string folder_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> items_;
  std::thread thread_;
};

TEST(HangWatchdog, AThreeSecondStallIsAHang) {
  tolvo::testing::TempDir dir;
  {
    Loop loop(dir.path().string());
    while (!loop.ready) std::this_thread::sleep_for(10ms);
    std::atomic<bool> done{false};
    loop.post([&] {
      std::this_thread::sleep_for(3s);
      done = true;
    });
    // The answer to the ping that waited is written after the stall.
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!fs::exists(dir.path() / "hangs.json") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(20ms);
  }
  std::vector<json> payloads;
  auto report = next_start(dir.path(), payloads);
  EXPECT_EQ(report.kind, "hang");
  double secs = std::stod(report.reason.substr(std::string("Hung for ").size()));
  EXPECT_NEAR(secs, 3.0, 0.2) << report.reason;
  EXPECT_FALSE(report.frames.empty());
  EXPECT_FALSE(fs::exists(dir.path() / "hangs.json"));
}

}  // namespace
}  // namespace tolvo::companion
