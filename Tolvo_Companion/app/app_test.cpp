// The whole program under a display: it starts its own bridge, and SIGTERM ends both.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "lib/net/client.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::companion {
namespace {

using namespace std::chrono_literals;
using tolvo::testing::TempDir;
using tolvo::testing::wait_until;

int free_port() {
  int port = 0;
  ::close(tolvo::testing::bind_loopback(0, &port));
  return port;
}

bool healthy(int port) {
  net::ClientRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz";
  r.timeout = 1500ms;
  auto a = net::fetch(Context::background(), r);
  return a && a->status == 200;
}

// The pids whose parent is pid and whose program is named name (the companion also runs short
// helpers, such as the screen helper's report, beside the bridge).
std::vector<int> children_of(int pid, const std::string& name) {
  std::vector<int> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int c; f >> c;) {
    std::ifstream comm("/proc/" + std::to_string(c) + "/comm");
    std::string got;
    if (std::getline(comm, got) && got == name) out.push_back(c);
  }
  return out;
}

TEST(Program, StartsItsBridgeAndSigtermEndsBoth) {
  TempDir home;
  const int port = free_port();
  proc::Spec spec;
  spec.argv = {tolvo::testing::tolvo_binary("tolvo-companion").string()};
  spec.env = {"HOME=" + home.path().string(), "TOLVO_DIR=" + (home.path() / "data").string(),
              "XDG_CONFIG_HOME=" + (home.path() / "config").string(), "TOLVO_TEST_PORT=" + std::to_string(port)};
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  auto app = proc::Child::start(spec);
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_TRUE(wait_until([&] { return healthy(port); }, 60s)) << "no bridge answered on " << port;
  auto kids = children_of(app->pid(), "tolvo");
  ASSERT_EQ(kids.size(), 1u);
  const int bridge = kids[0];
  EXPECT_TRUE(tolvo::testing::process_alive(bridge));
  ASSERT_TRUE(app->signal(SIGTERM));
  auto exit = app->wait_for(30s);
  ASSERT_TRUE(exit && exit->has_value()) << "the companion did not end";
  EXPECT_EQ((*exit)->code, 0);
  EXPECT_TRUE(wait_until([&] { return !tolvo::testing::process_alive(bridge); }, 10s));
  EXPECT_FALSE(healthy(port));
}

}  // namespace
}  // namespace tolvo::companion
