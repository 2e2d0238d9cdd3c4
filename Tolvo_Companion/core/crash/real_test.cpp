// The companion's crash reports handed to the built bridge: what it takes lands in its
// diagnostics folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/crash/reporter.hpp"
#include "lib/testing/testing.hpp"
#include "Tolvo_Companion/core/crash/testing/aimed.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

size_t kept(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "diagnostics", ec))
    if (e.path().extension() == ".json" && e.path().filename() != "consent.json") ++n;
  return n;
}

TEST(CrashReal, HandedOverReportsAreKept) {
  tolvo::testing::ScopedEnv env;
  auto aimed = testing::aimed_bridge(env, true);
  ASSERT_TRUE(aimed);
  auto& bridge = *aimed;

  ManualExecutor ex;
  Requests requests(ex);
  MemoryDefaults defaults;
  Consent::answer(true, defaults, "d");
  CrashReporter reporter(requests, defaults, "d");
  json tree{{"callStacks",
             {{{"threadAttributed", true},
               {"callStackRootFrames",
                {{{"binaryUUID", "0A1B2C3D-0000-1111-2222-333344445555"},
                  {"binaryName", "tolvo-companion"},
                  {"offsetIntoBinaryTextSegment", 4242}}}}}}}};
  reporter.did_receive({json{{"timeStampEnd", 1.7e9},
                             {"crashDiagnostics",
                              {{{"applicationVersion", "0.3.0"}, {"signal", 11},
                                {"terminationReason", "failed at /home/me/x"}, {"callStackTree", tree}}}},
                             {"hangDiagnostics", {{{"applicationVersion", "0.3.0"}, {"hangDuration", 3.0}}}}}});
  ex.run_until([&] { return !reporter.handing() && requests.in_flight() == 0 && ex.ready() == 0; }, 30s);
  EXPECT_TRUE(reporter.read_queue().empty());
  EXPECT_EQ(kept(bridge.dir()), 2u);
}

}  // namespace
}  // namespace tolvo::companion
