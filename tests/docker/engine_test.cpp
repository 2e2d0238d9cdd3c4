// The private engine itself: its client on the tests' PATH reaches it and nothing else.
#include <gtest/gtest.h>

#include "lib/proc/proc.hpp"
#include "tests/docker/docker_testing.hpp"

namespace tolvo {
namespace {

proc::Output docker(std::vector<std::string> args) {
  args.insert(args.begin(), "docker");
  auto r = proc::run(Context::background().with_timeout(std::chrono::seconds(60)),
                     proc::Spec{.argv = args, .env = {"PATH=" + testing::docker::path_with_client()}});
  if (!r) return proc::Output{.exit = {}, .out = "", .err = r.error().message()};
  return *r;
}

TEST(DockerEngine, ClientOnPathReachesThePrivateEngine) {
  TOLVO_NEED_DOCKER();
  auto v = docker({"version", "--format", "{{.Client.Version}} {{.Server.Version}}"});
  ASSERT_TRUE(v.exit.ok()) << v.err;
  // Debian's client and engine, not the newer client that comes first on the machine's PATH.
  EXPECT_TRUE(v.out.starts_with("20.10.")) << v.out;
  EXPECT_NE(v.out.find(" 20.10."), std::string::npos) << v.out;

  auto info = docker({"info", "--format", "{{.DockerRootDir}}|{{.Driver}}"});
  ASSERT_TRUE(info.exit.ok()) << info.err;
  EXPECT_TRUE(info.out.starts_with((testing::docker::run_dir() / "data").string() + "|")) << info.out;
  EXPECT_TRUE(info.out.find("|overlay2") != std::string::npos || info.out.find("|vfs") != std::string::npos)
      << info.out;
}

}  // namespace
}  // namespace tolvo
