// One real build of a small image tree on the tests' Docker engine, with the build's own argv,
// then its removal.
#include <gtest/gtest.h>

#include "internal/sandbox/image.hpp"
#include "internal/sandbox/image_testing.hpp"
#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "tests/docker/docker_testing.hpp"

namespace tolvo::sandbox {
namespace {

using Argv = std::vector<std::string>;

Result<proc::Output> sh(const Argv& argv) {
  proc::Spec spec;
  spec.argv = argv;
  return proc::run(Context::background().with_timeout(std::chrono::minutes(2)), spec);
}

bool ok(const Argv& argv) {
  auto r = sh(argv);
  return r && r->exit.ok();
}

TEST(ImageOnDocker, BuildsASmallTreeAndRemovesIt) {
  TOLVO_NEED_DOCKER();
  const std::string docker = testing::docker::env_or("TOLVO_TEST_DOCKER_BIN") + "/docker";
  testing::TempDir tmp;
  // The base's base: a few files imported, no shell needed since the builds only copy.
  testing::write_file(tmp.path() / "rootfs/etc/os-release", "ID=tiny\n");
  testing::write_file(tmp.path() / "rootfs/usr/local/bin/.keep", "");
  ASSERT_TRUE(ok({"tar", "-C", (tmp.path() / "rootfs").string(), "-cf", (tmp.path() / "rootfs.tar").string(), "."}));
  ASSERT_TRUE(ok({docker, "import", (tmp.path() / "rootfs.tar").string(), "tolvo-test-rootfs:1"}));

  Manager m;
  m.tree = kSmallTree;
  m.dir = (tmp.path() / "data").string();
  const Runtime rt{"docker", docker};
  m.find = [&](const Context&) -> Result<Runtime> { return rt; };
  std::mutex mu;
  std::vector<std::string> words;
  m.on_change = [&] {
    std::lock_guard lock(mu);
    auto w = ManagerTest::image(m);
    if (words.empty() || words.back() != w) words.push_back(w);
  };
  const std::string base = base_tag_of(kSmallTree), layer = image_tag_of(kSmallTree);
  std::ignore = sh({docker, "image", "rm", "-f", layer, base});

  auto built = ManagerTest::ensure_image(m, rt, layer, true);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(words, (std::vector<std::string>{"building", "chrome", "ready"}));
  // The layer's four steps, read from the classic builder's "Step N/M" lines.
  EXPECT_EQ(ManagerTest::progress(m), (std::pair<int64_t, int64_t>{3, 4}));
  ASSERT_TRUE(ok({docker, "image", "inspect", base}));
  auto label = sh({docker, "image", "inspect", "--format", "{{index .Config.Labels \"tolvo.test\"}}", layer});
  ASSERT_TRUE(label);
  EXPECT_EQ(str::trim(label->out), "1");  // built on the base

  // The layer's files, with the programs' mode.
  auto made = sh({docker, "create", layer, "/usr/local/bin/tolvo-start"});
  ASSERT_TRUE(made && made->exit.ok()) << (made ? made->err : made.error().message());
  const std::string id(str::trim(made->out));
  auto listing = sh({"/bin/sh", "-c", docker + " export " + id + " | tar -tvf -"});
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->out.find("-rwxr-xr-x"), std::string::npos);
  EXPECT_NE(listing->out.find("usr/local/bin/tolvo-start"), std::string::npos);
  EXPECT_NE(listing->out.find("etc/tolvo-xfce/x.xml"), std::string::npos);

  // A stopped container made from the layer keeps it; the want flag goes off all the same.
  m.set_want(true);
  auto refused = m.remove_image(Context::background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sandbox: a sandbox uses the image");
  EXPECT_FALSE(m.wanted());
  ASSERT_TRUE(ok({docker, "rm", id}));
  auto removed = m.remove_image(Context::background());
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(ok({docker, "image", "inspect", layer}));
  EXPECT_FALSE(ok({docker, "image", "inspect", base}));
  EXPECT_EQ(ManagerTest::image(m), "missing");
  std::ignore = sh({docker, "image", "rm", "tolvo-test-rootfs:1"});
}

}  // namespace
}  // namespace tolvo::sandbox
