// Sandboxes on the tests' own Docker engine with the stand-in image: boxes kept, stopped and
// removed by the manager, and a bridge's start-up clean-up of what an earlier run left.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/confdir/confdir.hpp"
#include "internal/pair/pair.hpp"
#include "internal/sandbox/sandbox_manager.hpp"
#include "internal/screen/screen.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "tests/docker/docker_testing.hpp"
#include "tests/harness.hpp"

namespace tolvo::sandbox {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;
namespace docker = ::tolvo::testing::docker;

// The image the fixture made stands for the one the image area prepares.
class OnFixture : public Manager {
 private:
  Result<std::string> image_step(const Context&, const Runtime&) override { return docker::sandbox_image(); }
};

std::string docker_bin() { return docker::env_or("TOLVO_TEST_DOCKER_BIN") + "/docker"; }

Result<std::string> cli(std::vector<std::string> args) {
  args.insert(args.begin(), docker_bin());
  return run(Context::background().with_timeout(60s), args);
}

// "running", "exited" or "created"; "" when there is no such container.
std::string state_of(const std::string& name) {
  auto out = cli({"inspect", "-f", "{{.State.Status}}", name});
  return out ? std::string(str::trim(*out)) : "";
}

// A sandbox container as a bridge of the folder with that mark leaves it, idle.
Result<std::string> leave(const std::string& session, bool keep, const std::string& mark) {
  return cli({"run", "-d", "--name", name_for(session), "--label", "tolvo.sandbox=1", "--label",
              "tolvo.session=" + session, "--label", std::string("tolvo.keep=") + (keep ? "1" : "0"), "--label",
              "tolvo.bridge=" + mark, "--entrypoint", "sleep", docker::sandbox_image(), "infinity"});
}

std::string fresh_id(std::string_view what) {
  return std::string(what) + "-" + crypto::hex_encode(crypto::random_bytes(4));
}

struct Engine : ::testing::Test {
  void SetUp() override {
    TOLVO_NEED_SANDBOX_IMAGE();
    env.set("PATH", docker::path_with_client());
  }
  testing::ScopedEnv env;
};

TEST_F(Engine, KeepStopAndRemove) {
  struct Case {
    std::string what;
    bool keep;
    bool remove;
    std::string after;  // the container's state afterwards, "" when deleted
  };
  const Case cases[] = {
      {"a kept box stops and stays", true, false, "exited"},
      {"a disposable box is deleted", false, false, ""},
      {"a kept box removed is deleted", true, true, ""},
  };
  testing::TempDir dir{"sandbox-docker"};
  OnFixture m;
  m.dir = dir.path().string();
  auto ctx = Context::background();
  for (const auto& c : cases) {
    std::string session = fresh_id("case");
    ASSERT_TRUE(m.start(ctx, session, c.keep));
    auto box = m.ready(ctx.with_timeout(testing::slack(120s)), session);
    ASSERT_TRUE(box) << c.what << ": " << box.error().message();
    std::string name = name_for(session);
    EXPECT_EQ(state_of(name), "running") << c.what;
    auto labels = cli({"inspect", "-f", "{{json .Config.Labels}}", name});
    ASSERT_TRUE(labels);
    EXPECT_EQ(json::parse(*labels), (json{{"tolvo.sandbox", "1"},
                                         {"tolvo.session", session},
                                         {"tolvo.keep", c.keep ? "1" : "0"},
                                         {"tolvo.bridge", confdir::mark(m.dir)}}))
        << c.what;
    // Nothing of this computer goes in: no ports, mounts or privileges.
    auto host = cli({"inspect", "-f", "{{json .HostConfig.PortBindings}} {{json .Mounts}} {{.HostConfig.Privileged}} "
                                      "{{json .HostConfig.CapDrop}}",
                     name});
    ASSERT_TRUE(host);
    EXPECT_EQ(std::string(str::trim(*host)), "{} [] false [\"NET_RAW\"]") << c.what;

    auto s = c.remove ? m.remove(ctx, session) : m.stop(ctx, session);
    ASSERT_TRUE(s) << c.what << ": " << s.error().message();
    EXPECT_EQ(state_of(name), c.after) << c.what;
    EXPECT_EQ(m.status(session).state, c.after.empty() ? "none" : "stopped") << c.what;

    if (!c.after.empty()) {
      // Started again, the kept container comes back, files and all.
      ASSERT_TRUE(cli({"start", name}));
      ASSERT_TRUE(cli({"exec", name, "sh", "-c", "echo kept > /home/agent/note"}));
      ASSERT_TRUE(cli({"stop", "-t", "3", name}));
      auto again = m.ready(ctx.with_timeout(testing::slack(120s)), session);
      ASSERT_TRUE(again) << again.error().message();
      auto note = cli({"exec", name, "cat", "/home/agent/note"});
      ASSERT_TRUE(note) << note.error().message();
      EXPECT_EQ(*note, "kept\n");
      ASSERT_TRUE(m.remove(ctx, session));
      EXPECT_EQ(state_of(name), "");
    }
  }
}

// A phone on the box's desktop: the in-box streamer runs through exec, and taking control
// leaves the marker the agent's desktop tools obey, until control is given back.
TEST_F(Engine, TheDesktopHandsControlOver) {
  testing::TempDir dir{"sandbox-desk"};
  OnFixture m;
  m.dir = dir.path().string();
  auto ctx = Context::background();
  std::string session = fresh_id("desk");
  auto box = m.ready(ctx.with_timeout(testing::slack(120s)), session);
  ASSERT_TRUE(box) << box.error().message();
  auto desk = m.box(session).desktop;
  ASSERT_NE(desk, nullptr);
  auto viewer = desk->watch(ctx, "dev-1", "Test phone", "", screen::Options{});
  ASSERT_TRUE(viewer) << viewer.error().message();
  auto first = (*viewer)->next_for(testing::slack(20s));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, screen::kKindInfo);
  // A second viewer of the same device counts once.
  auto second = desk->watch(ctx, "dev-1", "Test phone", "", screen::Options{});
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(desk->claim("dev-1", "Test phone", true));
  auto st = m.status(session);
  EXPECT_EQ(st.watching, std::vector<std::string>{"Test phone"});
  EXPECT_EQ(st.control, "Test phone");
  auto marked = [&] { return cli({"exec", name_for(session), "test", "-e", "/tmp/tolvo-human-control"}).has_value(); };
  EXPECT_TRUE(testing::wait_until(marked, testing::slack(20s)));
  ASSERT_TRUE(desk->claim("dev-1", "Test phone", false));
  EXPECT_TRUE(testing::wait_until([&] { return !marked(); }, testing::slack(20s)));
  (*viewer)->close();
  (*second)->close();
  ASSERT_TRUE(m.remove(ctx, session));
}

// A run that fails at its start (here an image whose program is missing) leaves no "created"
// container behind, unless the box is kept. It needs the engine only, not the stand-in image.
TEST(EngineOnly, AFailedRunLeavesNoContainer) {
  TOLVO_NEED_DOCKER();
  testing::ScopedEnv env;
  env.set("PATH", docker::path_with_client());
  testing::TempDir dir{"sandbox-broken"};
  testing::write_file(dir.path() / "rootfs/etc/os-release", "ID=broken\n");
  const std::string tarball = (dir.path() / "rootfs.tar").string();
  ASSERT_TRUE(run(Context::background().with_timeout(60s),
                  {"tar", "-C", (dir.path() / "rootfs").string(), "-cf", tarball, "."}));
  const std::string image = "tolvo-test-broken:1";
  ASSERT_TRUE(cli({"import", "--change", R"(ENTRYPOINT ["/usr/local/bin/tolvo-start"])", tarball, image}));
  class Broken : public Manager {
    Result<std::string> image_step(const Context&, const Runtime&) override { return std::string("tolvo-test-broken:1"); }
  };
  Broken m;
  m.dir = (dir.path() / "data").string();
  fs::create_directories(m.dir);
  auto ctx = Context::background();
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    std::string session = fresh_id("broken");
    ASSERT_TRUE(m.start(ctx, session, keep));
    auto box = m.ready(ctx.with_timeout(testing::slack(120s)), session);
    ASSERT_FALSE(box);
    EXPECT_EQ(m.status(session).message, "The sandbox did not start.");
    EXPECT_EQ(state_of(name_for(session)), keep ? "created" : "");
    std::ignore = cli({"rm", "-f", name_for(session)});
  }
  std::ignore = cli({"image", "rm", "-f", image});
}

// What an earlier run of a bridge left: its kept box running, a disposable one, and another
// folder's. The next start stops the kept one and lists it, deletes the disposable one and
// leaves the other folder's alone.
TEST_F(Engine, ARestartedBridgeCleansUp) {
  testing::TempDir dir{"sandbox-clean"};
  std::string kept = fresh_id("kept"), gone = fresh_id("gone"), other = fresh_id("other");
  const std::string mine = confdir::mark(dir.path().string());
  ASSERT_TRUE(leave(kept, true, mine));
  ASSERT_TRUE(leave(gone, false, mine));
  ASSERT_TRUE(leave(other, false, confdir::mark("/some/other/folder")));

  test::BridgeOptions opt;
  opt.dir = dir.path();
  opt.env = {"PATH=" + docker::path_with_client(), "DOCKER_HOST=" + docker::env_or("DOCKER_HOST")};
  auto b = test::Bridge::start(opt);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(testing::wait_until([&] { return state_of(name_for(gone)).empty(); }, testing::slack(60s)));
  EXPECT_TRUE(testing::wait_until([&] { return state_of(name_for(kept)) == "exited"; }, testing::slack(60s)));
  EXPECT_EQ(state_of(name_for(other)), "running");

  // The kept one is listed as stopped, ready to start again.
  auto keeper = pair::Keeper::load((*b)->dir(), "");
  ASSERT_TRUE(keeper) << keeper.error().message();
  auto phone = (*keeper)->device_store().add_device("Owner phone", "owner");
  ASSERT_TRUE(phone);
  json st;
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto r = (*b)->call("GET", "/api/sessions/" + kept + "/sandbox", "", test::bearer_headers(phone->token));
        st = r ? json::parse(r->body, nullptr, false) : json();
        return st.is_object() && st.value("state", "") == "stopped";
      },
      testing::slack(60s)))
      << st;
  EXPECT_EQ(st.value("keep", false), true) << st;
  EXPECT_EQ(st.value("runtime", ""), "docker") << st;
  std::ignore = cli({"rm", "-f", name_for(kept), name_for(other)});
}

// Deleting the bridge's data folder takes its sandboxes with it, kept ones too, and leaves
// another folder's.
TEST_F(Engine, ForgettingTheFolderRemovesItsSandboxes) {
  testing::TempDir home{"sandbox-forget"};
  fs::path folder = home.path() / ".config" / "tolvo";
  fs::create_directories(folder);
  std::string kept = fresh_id("kept"), gone = fresh_id("gone"), other = fresh_id("other");
  ASSERT_TRUE(leave(kept, true, confdir::mark(folder.string())));
  ASSERT_TRUE(leave(gone, false, confdir::mark(folder.string())));
  ASSERT_TRUE(leave(other, true, confdir::mark("/some/other/folder")));

  proc::Spec spec;
  spec.argv = {testing::tolvo_binary().string(), "uninstall", "--data"};
  spec.inherit_env = false;
  spec.env = {"HOME=" + home.path().string(), "PATH=" + docker::path_with_client(),
              "DOCKER_HOST=" + docker::env_or("DOCKER_HOST")};
  auto out = proc::run(Context::background().with_timeout(testing::slack(180s)), spec);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->exit.ok()) << out->out << out->err;
  EXPECT_NE(out->out.find("Deleted " + folder.string() + "."), std::string::npos) << out->out;
  EXPECT_EQ(state_of(name_for(kept)), "");
  EXPECT_EQ(state_of(name_for(gone)), "");
  EXPECT_EQ(state_of(name_for(other)), "running");
  std::ignore = cli({"rm", "-f", name_for(other)});
}

}  // namespace
}  // namespace tolvo::sandbox
