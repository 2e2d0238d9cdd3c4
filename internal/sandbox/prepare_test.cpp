#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/sandbox/image.hpp"
#include "internal/sandbox/image_testing.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

const Runtime kDocker{"docker", "/usr/bin/docker"};
const Runtime kApple{"container", "/usr/local/bin/container"};

// A manager on the small tree whose commands go to fake.
void on_fake(Manager& m, FakeRunner& fake) {
  m.tree = kSmallTree;
  m.run = fake.runner();
}

TEST(Prepare, BuildsBaseThenLayerWithTheArgvs) {
  FakeRunner fake;
  std::set<std::string> present;
  std::mutex mu;
  fake.answer([&](const Argv& a) -> Result<std::string> {
    std::lock_guard lock(mu);
    if (a[1] == "image" && a[2] == "inspect") {
      if (present.contains(a[3])) return std::string("[]");
      return fail("Error: No such image: " + a[3]);
    }
    if (a[1] == "build") {
      present.insert(a[a.size() - 2]);
      EXPECT_TRUE(std::filesystem::exists(a.back() + "/Dockerfile"));
    }
    return std::string();
  });
  Manager m;
  on_fake(m, fake);
  std::vector<std::string> words;
  m.on_change = [&] { words.push_back(ManagerTest::image(m)); };
  const std::string base = base_tag_of(kSmallTree), layer = image_tag_of(kSmallTree);
  ASSERT_TRUE(ManagerTest::ensure_image(m, kDocker, layer, true));
  auto builds = fake.calls_of({"build"});
  ASSERT_EQ(builds.size(), 2u);
  EXPECT_EQ(Argv(builds[0].begin(), builds[0].end() - 1),
            (Argv{"/usr/bin/docker", "build", "--progress", "plain", "-t", base}));
  EXPECT_EQ(Argv(builds[1].begin(), builds[1].end() - 1),
            (Argv{"/usr/bin/docker", "build", "--progress", "plain", "--build-arg", "BASE=" + base, "-t", layer}));
  // The older base name is looked for before building, and the build contexts are gone after.
  EXPECT_EQ(fake.calls_of({"image", "inspect", "pelk-sandbox-base:" + base.substr(19)}).size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(builds[0].back()));
  EXPECT_FALSE(std::filesystem::exists(builds[1].back()));
  EXPECT_EQ(words, (std::vector<std::string>{"building", "chrome", "ready"}));
  EXPECT_EQ(ManagerTest::note(m), "");
  // Present now: a second call only looks.
  auto before = fake.calls().size();
  ASSERT_TRUE(ManagerTest::ensure_image(m, kDocker, layer, true));
  EXPECT_EQ(fake.calls().size(), before + 1);
}

// Docker without its build plugin: the classic builder refuses "--progress", so each build runs
// again without it; when that fails too (or BuildKit was asked for), the failure says what is
// missing. Other failures are not retried.
TEST(Prepare, WithoutTheBuildPluginBuildsPlainly) {
  const std::string kDeprecated =
      "DEPRECATED: The legacy builder is deprecated and will be removed in a future release.\n"
      "            Install the buildx component to build images with BuildKit:\n";
  struct Case {
    std::string name;
    std::string with_progress;  // the failure of a build with "--progress" ("" : it works)
    std::string without;        // the same without it
    int builds;                 // build commands run for base and layer together
    std::string err;            // "" : the image is made
  };
  const Case cases[] = {
      {"plugin there", "", "", 2, ""},
      {"classic builder", kDeprecated + "unknown flag: --progress", "", 4, ""},
      {"classic builder fails too", kDeprecated + "unknown flag: --progress", "no space left on device", 2,
       "this Docker has no build plugin (install its buildx component), and the classic build failed: no space left "
       "on device"},
      {"BuildKit asked for", "ERROR: BuildKit is enabled but the buildx component is missing or broken.",
       "ERROR: BuildKit is enabled but the buildx component is missing or broken.", 2,
       "this Docker has no build plugin (install its buildx component), and the classic build failed: ERROR: BuildKit "
       "is enabled but the buildx component is missing or broken."},
      {"another failure", "failed to solve: x", "", 1, "failed to solve: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> present;
    FakeRunner fake([&](const Argv& a) -> Result<std::string> {
      if (a[1] == "image") return present.contains(a[3]) ? Result<std::string>("[]") : fail("absent");
      if (a[1] != "build") return std::string();
      bool progress = a[2] == "--progress";
      const std::string& err = progress ? c.with_progress : c.without;
      if (!err.empty()) return fail(err);
      present.insert(a[a.size() - 2]);
      return std::string();
    });
    Manager m;
    on_fake(m, fake);
    auto r = ManagerTest::ensure_image(m, kDocker, image_tag_of(kSmallTree), true);
    EXPECT_EQ(fake.calls_of({"build"}).size(), size_t(c.builds));
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Prepare, FailuresBecomeNotes) {
  struct Case {
    std::string failing;  // the reference whose build fails
    std::string note_starts;
  };
  const std::string base = base_tag_of(kSmallTree), layer = image_tag_of(kSmallTree);
  const Case cases[] = {
      {base, "The sandbox desktop could not be made: "},
      {layer, "Google Chrome could not be added: "},
  };
  for (const auto& c : cases) {
    FakeRunner fake([&](const Argv& a) -> Result<std::string> {
      if (a[1] == "image") return fail("absent");
      if (a[1] == "build" && a[a.size() - 2] == c.failing) return fail(std::string(200, 'e'));
      return std::string();
    });
    Manager m;
    on_fake(m, fake);
    auto r = ManagerTest::ensure_image(m, kDocker, layer, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(200, 'e'));
    EXPECT_EQ(ManagerTest::image(m), "failed");
    EXPECT_EQ(ManagerTest::note(m), c.note_starts + std::string(160, 'e') + "…");
    // A preparation that may not build leaves the failure in sight.
    auto again = ManagerTest::ensure_image(m, kDocker, layer, false);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrNoImage));
    EXPECT_EQ(ManagerTest::image(m), "failed");
  }
  FakeRunner absent([](const Argv&) -> Result<std::string> { return fail("absent"); });
  Manager m;
  on_fake(m, absent);
  EXPECT_TRUE(ManagerTest::ensure_image(m, kDocker, layer, false).error().is(ErrNoImage));
  EXPECT_EQ(ManagerTest::image(m), "missing");
  EXPECT_TRUE(absent.calls_of({"build"}).empty());
}

// A runner whose layer build waits for the test to let it go.
struct HeldBuild {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false, present = false;
  std::atomic<int> builds{0};
  Result<std::string> result = std::string();
  FakeRunner fake{[this](const Argv& a) -> Result<std::string> {
    std::unique_lock lock(mu);
    if (a[1] == "image" && a[2] == "inspect") return present ? Result<std::string>("[]") : fail("absent");
    if (a[1] == "build") {
      ++builds;
      cv.wait(lock, [&] { return go; });
      if (result && a[a.size() - 2].starts_with("tolvo-sandbox:")) present = true;
      return result;
    }
    return std::string();
  }};
  void release() {
    std::lock_guard lock(mu);
    go = true;
    cv.notify_all();
  }
};

TEST(Prepare, OnePreparationForManyCallers) {
  for (bool fails : {false, true}) {
    HeldBuild held;
    if (fails) held.result = fail("the build broke");
    Manager m;
    on_fake(m, held.fake);
    const std::string layer = image_tag_of(kSmallTree);
    std::optional<::tolvo::Status> first, second;
    std::thread a([&] { first = ManagerTest::ensure_image(m, kDocker, layer, true); });
    ASSERT_TRUE(testing::wait_until([&] { return held.builds.load() == 1; }, 10s));
    std::thread b([&] { second = ManagerTest::ensure_image(m, kDocker, layer, true); });
    std::this_thread::sleep_for(100ms);  // b is waiting, not building
    held.release();
    a.join();
    b.join();
    EXPECT_EQ(bool(*first), !fails);
    EXPECT_EQ(bool(*second), !fails);
    if (fails) {
      EXPECT_EQ(second->error().message(), "the build broke");
      EXPECT_EQ(held.builds.load(), 1);  // the base failed: no layer build, no second try
    } else {
      EXPECT_EQ(held.builds.load(), 2);  // base and layer, once
    }
  }
}

TEST(Prepare, ACallerThatGivesUpLeavesTheBuildToTheOthers) {
  HeldBuild held;
  Manager m;
  on_fake(m, held.fake);
  const std::string layer = image_tag_of(kSmallTree);
  Context ctx = Context::background().child();
  std::optional<::tolvo::Status> first, second;
  std::thread a([&] { first = ManagerTest::ensure_image(m, ctx, kDocker, layer, true); });
  ASSERT_TRUE(testing::wait_until([&] { return held.builds.load() == 1; }, 10s));
  std::thread b([&] { second = ManagerTest::ensure_image(m, kDocker, layer, true); });
  ctx.cancel();
  a.join();
  ASSERT_FALSE(*first);
  EXPECT_TRUE(first->error().is(ErrCanceled));
  held.release();
  b.join();
  EXPECT_TRUE(*second);
  EXPECT_EQ(held.builds.load(), 2);
}

TEST(Prepare, AdoptsTheOlderBase) {
  const std::string base = base_tag_of(kSmallTree);
  const std::string old = "pelk-sandbox-base:" + base.substr(19);
  for (const Runtime& rt : {kDocker, kApple}) {
    std::set<std::string> present{old};
    FakeRunner fake([&](const Argv& a) -> Result<std::string> {
      if (a[1] == "image" && a[2] == "inspect") return present.contains(a[3]) ? Result<std::string>("") : fail("no");
      if (a.back() == base) present.insert(base);
      return std::string();
    });
    Manager m;
    on_fake(m, fake);
    EXPECT_TRUE(ManagerTest::adopt_legacy_base(m, rt, base));
    Argv tag = rt.name == "docker" ? Argv{rt.bin, "tag", old, base} : Argv{rt.bin, "image", "tag", old, base};
    auto calls = fake.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), tag), calls.end()) << rt.name;
    EXPECT_FALSE(ManagerTest::adopt_legacy_base(m, rt, "other:" + base.substr(19)));
  }
}

TEST(Clean, InUseAndDropped) {
  const std::string base = base_tag_of(kSmallTree), layer = image_tag_of(kSmallTree);
  const std::string used_old = "tolvo-sandbox:000000000001";
  auto docker = [&](bool legacy_base_fails) {
    return [=](const Argv& a) -> Result<std::string> {
      if (a[1] == "ps") return "debian:12\ndocker.io/library/" + used_old + "\n" + layer + "\n";
      if (a[1] == "image" && a[2] == "ls") {
        if (a[3] == "tolvo-sandbox") return "tolvo-sandbox:000000000002\n" + used_old + "\n" + layer + "\n";
        if (a[3] == "tolvo-sandbox-base") return base + "\ntolvo-sandbox-base:000000000003\n";
        if (a[3] == "pelk-sandbox") return std::string("pelk-sandbox:000000000004\n");
        if (legacy_base_fails) return fail("listing broke");
        return "pelk-sandbox-base:" + base.substr(19) + "\n";
      }
      return std::string();
    };
  };
  {
    FakeRunner fake(docker(false));
    Manager m;
    on_fake(m, fake);
    auto [used, ok] = ManagerTest::images_in_use(m, kDocker);
    ASSERT_TRUE(ok);
    EXPECT_EQ(used, (std::set<std::string>{used_old, layer}));
    ManagerTest::drop_old_images(m, kDocker, layer);
    std::vector<std::string> removed;
    for (auto& c : fake.calls_of({"image", "rm"})) removed.push_back(c[3]);
    EXPECT_EQ(removed, (std::vector<std::string>{"tolvo-sandbox:000000000002", "tolvo-sandbox-base:000000000003",
                                                 "pelk-sandbox:000000000004", "pelk-sandbox-base:" + base.substr(19)}));
  }
  {
    // One failed listing, even the last, removes nothing.
    FakeRunner fake(docker(true));
    Manager m;
    on_fake(m, fake);
    ManagerTest::drop_old_images(m, kDocker, layer);
    EXPECT_TRUE(fake.calls_of({"image", "rm"}).empty());
  }
  {
    // A bridge on a data folder of its own never removes old images.
    testing::TempDir dir;
    FakeRunner fake(docker(false));
    Manager m;
    on_fake(m, fake);
    m.dir = dir.path().string();
    ManagerTest::drop_old_images(m, kDocker, layer);
    EXPECT_TRUE(fake.calls().empty());
  }
  {
    // Apple's tool: JSON lists; a name with the registry's prefix is compared without it and
    // removed with it.
    FakeRunner fake([&](const Argv& a) -> Result<std::string> {
      if (a[1] == "ls") {
        return R"([{"configuration":{"image":{"reference":"docker.io/library/)" + layer + R"("}}},{"other":1}])";
      }
      if (a[1] == "image" && a[2] == "ls") {
        return R"([{"configuration":{"name":"docker.io/library/tolvo-sandbox:000000000002"}},)"
               R"({"configuration":{"name":"docker.io/library/)" + layer + R"("}},)"
               R"({"configuration":{"name":"debian:12"}}])";
      }
      return std::string();
    });
    Manager m;
    on_fake(m, fake);
    ManagerTest::drop_old_images(m, kApple, layer);
    auto removed = fake.calls_of({"image", "delete"});
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(removed[0][3], "docker.io/library/tolvo-sandbox:000000000002");
  }
  {
    // Apple's tool with no containers prints nothing: nothing in use; JSON that is not a list fails.
    FakeRunner empty([](const Argv&) -> Result<std::string> { return std::string("  \n"); });
    Manager m;
    on_fake(m, empty);
    auto [used, ok] = ManagerTest::images_in_use(m, kApple);
    EXPECT_TRUE(ok);
    EXPECT_TRUE(used.empty());
    FakeRunner bad([](const Argv&) -> Result<std::string> { return std::string("{}"); });
    m.run = bad.runner();
    EXPECT_FALSE(ManagerTest::images_in_use(m, kApple).second);
  }
}

TEST(RemoveImage, Cases) {
  const std::string base = base_tag_of(kSmallTree), layer = image_tag_of(kSmallTree);
  struct Case {
    std::string name;
    Runtime rt;
    Result<std::string> containers;
    bool layer_rm_fails;
    std::string err;              // "" for success
    std::vector<Argv> removals;   // in order
    std::string word;             // the image step word after
  };
  const Argv docker_rm{"/usr/bin/docker", "image", "rm"};
  const Case cases[] = {
      {"a stopped container uses it", kDocker, Result<std::string>("debian:12\n" + layer + "\n"), false,
       "sandbox: a sandbox uses the image", {}, "ready"},
      {"the list fails", kDocker, Result<std::string>(fail("engine down")), false, "sandbox: a sandbox uses the image",
       {}, "ready"},
      {"the layer is absent", kDocker, Result<std::string>(""), true, "Error: No such image",
       {{"/usr/bin/docker", "image", "rm", layer}}, "ready"},
      {"removed", kDocker, Result<std::string>("debian:12\n"), false, "",
       {{"/usr/bin/docker", "image", "rm", layer}, {"/usr/bin/docker", "image", "rm", base}}, "missing"},
      {"removed on Apple's tool", kApple, Result<std::string>(""), false, "",
       {{kApple.bin, "image", "delete", layer}, {kApple.bin, "image", "delete", base}}, "missing"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    FakeRunner fake([&](const Argv& a) -> Result<std::string> {
      if (a[1] == "ps" || a[1] == "ls") return c.containers;
      if (a[1] == "image" && a[2] == "inspect") return std::string();
      if ((a[2] == "rm" || a[2] == "delete") && a[3] == layer && c.layer_rm_fails) return fail("Error: No such image");
      return std::string();
    });
    Manager m;
    on_fake(m, fake);
    m.dir = dir.path().string();
    m.find = [&](const Context&) -> Result<Runtime> { return c.rt; };
    m.set_want(true);
    ManagerTest::set_image(m, "ready");
    auto r = m.remove_image(Context::background());
    EXPECT_EQ(r ? "" : r.error().message(), c.err) << c.name;
    EXPECT_FALSE(m.wanted()) << c.name;
    std::vector<Argv> removals;
    for (auto& call : fake.calls()) {
      if (call[1] == "image" && (call[2] == "rm" || call[2] == "delete")) removals.push_back(call);
    }
    EXPECT_EQ(removals, c.removals) << c.name;
    EXPECT_EQ(ManagerTest::image(m), c.word) << c.name;
  }
}

TEST(PreloadAndBuild, FollowTheWantFlag) {
  testing::TempDir dir;
  FakeRunner fake([](const Argv& a) -> Result<std::string> {
    if (a[1] == "image" && a[2] == "inspect") return fail("absent");
    return std::string();
  });
  testing::LogFile log;
  Manager m;
  on_fake(m, fake);
  m.dir = dir.path().string();
  m.log = log.logger();
  m.find = [](const Context&) -> Result<Runtime> { return kDocker; };
  m.preload(Context::background());
  EXPECT_EQ(ManagerTest::image(m), "missing");
  EXPECT_TRUE(fake.calls_of({"build"}).empty());
  EXPECT_EQ(log.text().find("preload"), std::string::npos);

  // Build turns the flag on before anything else, even when no runtime is found.
  Manager none;
  none.dir = dir.path().string();
  none.find = [](const Context&) -> Result<Runtime> { return fail(ErrNoRuntime); };
  EXPECT_TRUE(none.build(Context::background()).error().is(ErrNoRuntime));
  EXPECT_TRUE(none.wanted());
  // With the flag on, the start-up preload builds.
  m.preload(Context::background());
  EXPECT_EQ(fake.calls_of({"build"}).size(), 2u);
}

}  // namespace
}  // namespace tolvo::sandbox
