// The stand-in sandbox image on the tests' Docker engine, as the bridge sees it.
#include <gtest/gtest.h>

#include "internal/sandbox/image.hpp"
#include "internal/sandbox/image_testing.hpp"
#include "tests/docker/docker_testing.hpp"

namespace tolvo::sandbox {
namespace {

using Argv = std::vector<std::string>;

// The stand-in image carries the layer reference of the embedded files: a bridge finds it
// present and builds nothing.
TEST(ImageOnDocker, TheStandInImageIsTheLayerTheBridgeWants) {
  TOLVO_NEED_SANDBOX_IMAGE();
  EXPECT_EQ(testing::docker::sandbox_image(), image_tag());
  const Runtime rt{"docker", testing::docker::env_or("TOLVO_TEST_DOCKER_BIN") + "/docker"};
  std::mutex mu;
  std::vector<Argv> calls;
  Manager m;
  m.run = [&](const Context& ctx, const Argv& argv) {
    {
      std::lock_guard lock(mu);
      calls.push_back(argv);
    }
    return sandbox::run(ctx, argv);
  };
  ASSERT_TRUE(ManagerTest::ensure_image(m, rt, image_tag(), true));
  EXPECT_EQ(ManagerTest::image(m), "ready");
  EXPECT_EQ(calls, (std::vector<Argv>{{rt.bin, "image", "inspect", image_tag()}}));
}

}  // namespace
}  // namespace tolvo::sandbox
