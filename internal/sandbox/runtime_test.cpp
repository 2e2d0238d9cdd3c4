// The default runner on real commands, and the runtime lookup over a recording runner with
// stand-in programs on the search path.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/sandbox/sandbox_manager.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The Mac's branches for one test.
struct OnHost {
  std::string os = host_os, arch = host_arch;
  OnHost(std::string o, std::string a) {
    host_os = std::move(o);
    host_arch = std::move(a);
  }
  ~OnHost() {
    host_os = os;
    host_arch = arch;
  }
};

// A search path holding stand-ins named as the runtimes' programs.
struct Programs {
  testing::TempDir dir{"sandbox-bin"};
  testing::ScopedEnv env;
  explicit Programs(std::initializer_list<std::string> names) {
    for (const auto& n : names) testing::write_script(dir.path() / n, "exit 0\n");
    env.set("PATH", dir.path().string());
  }
  std::string bin(const std::string& n) const { return (dir.path() / n).string(); }
};

TEST(Run, OutputAndTheTailOfErrors) {
  auto ok = run(Context::background(), {"/bin/sh", "-c", "printf out; printf err >&2"});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "out");
  struct Case {
    std::string script, want;
  };
  const Case cases[] = {
      {"echo '  no such container  ' >&2; exit 1", "no such container"},
      // One line of 1,000 bytes: no whole line in the last 300, so the exit status tells.
      {"head -c 1000 /dev/zero | tr '\\0' x >&2; exit 3", "exit status 3"},
      // Many lines: the cut-off first line of the tail goes.
      {"i=0; while [ $i -lt 40 ]; do echo \"line number $i of the error\" >&2; i=$((i+1)); done; exit 1", ""},
      {"exit 2", "exit status 2"},
  };
  for (const auto& c : cases) {
    auto r = run(Context::background(), {"/bin/sh", "-c", c.script});
    ASSERT_FALSE(r) << c.script;
    if (c.want.empty()) {
      const auto& m = r.error().message();
      EXPECT_LE(m.size(), 300u);
      EXPECT_TRUE(m.starts_with("line number ")) << m;
      EXPECT_TRUE(m.ends_with("line number 39 of the error")) << m;
    } else {
      EXPECT_EQ(r.error().message(), c.want) << c.script;
    }
  }
  auto late = run(Context::background().with_timeout(100ms), {"/bin/sh", "-c", "sleep 5"});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrDeadline)) << late.error().message();
}

TEST(Look, SearchPathThenFixedFolders) {
  Programs p{"docker"};
  EXPECT_EQ(look("docker"), p.bin("docker"));
  EXPECT_EQ(look("no-such-program-here"), "");
}

// Answers the probes: Docker's by docker_says, Apple's status by container_says.
struct Probes {
  std::optional<std::string> docker_err;  // nullopt: Docker answers
  std::string container_status = "apiserver is running";
  bool container_ok = true;
  Runner runner() {
    return [this](const Context&, const std::vector<std::string>& argv) -> Result<std::string> {
      if (argv.at(0).ends_with("docker")) {
        if (docker_err) return fail(*docker_err);
        return std::string("20.10.24\n");
      }
      if (!container_ok) return fail("not started");
      return container_status;
    };
  }
};

TEST(FindPreferring, Choices) {
  Programs p{"docker", "container"};
  struct Case {
    std::string os, preferred;
    Probes probes;
    std::string want;  // a runtime name, or the failure's text
  };
  const Case cases[] = {
      {"darwin", "docker", {}, "docker"},
      {"darwin", "", {}, "container"},
      {"darwin", "container", {}, "container"},
      {"darwin", "", {.docker_err = std::nullopt, .container_status = "stopped"}, "docker"},
      {"linux", "", {}, "docker"},
      {"darwin", "", {.docker_err = "Got Permission Denied while trying to connect", .container_ok = false},
       ErrNoRuntime.message()},
      {"darwin", "", {.docker_err = "Cannot connect to the Docker daemon", .container_ok = false}, ErrEngineDown.message()},
      {"linux", "docker", {.docker_err = "Cannot connect to the Docker daemon"}, ErrEngineDown.message()},
  };
  for (auto c : cases) {
    OnHost host(c.os, "arm64");
    auto r = find_preferring(Context::background(), c.probes.runner(), c.preferred);
    std::string got = r ? r->name : r.error().message();
    EXPECT_EQ(got, c.want) << c.os << " " << c.preferred;
    if (r) {
      EXPECT_EQ(r->bin, p.bin(r->name));
    }
  }
}

TEST(Runtime, AppleServiceStartsOncePerProcess) {
  Programs p{"container"};
  OnHost host("darwin", "arm64");
  std::atomic<int> starts{0};
  std::atomic<bool> up{false};
  Manager m;
  m.run = [&](const Context&, const std::vector<std::string>& argv) -> Result<std::string> {
    if (argv.at(0).ends_with("docker")) return fail("Cannot connect to the Docker daemon");
    if (argv.at(1) == "system" && argv.at(2) == "start") {
      ++starts;
      std::this_thread::sleep_for(300ms);
      up = true;
      return std::string();
    }
    if (up) return std::string("apiserver is running");
    return fail("apiserver is not running");
  };
  int changes = 0;
  std::mutex mu;
  m.on_change = [&] {
    std::lock_guard lock(mu);
    ++changes;
  };
  Result<Runtime> a = fail("unset"), b = fail("unset");
  std::thread t1([&] { a = m.runtime(Context::background(), true); });
  std::thread t2([&] { b = m.runtime(Context::background(), true); });
  t1.join();
  t2.join();
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(a->name, "container");
  EXPECT_EQ(b->name, "container");
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(changes, 2);  // "starting", then its end

  // A later lookup that misses does not start the service again.
  up = false;
  m.forget_runtime();
  auto c = m.runtime(Context::background(), true);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(ErrEngineDown));
  EXPECT_EQ(starts.load(), 1);
  // Without setup nothing is started at all, and a miss is not cached.
  up = true;
  auto d = m.runtime(Context::background(), false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->name, "container");
}

}  // namespace
}  // namespace tolvo::sandbox

namespace tolvo::sandbox {
namespace {

// The table the companion's runtime setup shows, over stand-in programs and probes.
TEST(Choices, Table) {
  struct Case {
    std::string what, os, arch;
    std::vector<std::string> programs;
    std::string stored;
    std::string version;  // sw_vers' answer; "" fails
    std::vector<RuntimeChoice> want;
  };
  auto row = [](std::string id, bool supported, std::string why, bool installed, bool running, bool recommended,
                bool chosen, int64_t size) {
    RuntimeChoice r;
    r.id = std::move(id);
    r.supported = supported;
    r.why = std::move(why);
    r.installed = installed;
    r.running = running;
    r.recommended = recommended;
    r.chosen = chosen;
    r.size = size;
    return r;
  };
  const std::string old_mac = "Apple's container tool needs macOS 15 or later.";
  const std::string intel = "Apple's container tool needs a Mac with Apple silicon.";
  const std::vector<Case> cases = {
      {"both on a current Apple silicon Mac", "darwin", "arm64", {"docker", "container"}, "", "15.1\n",
       {row("container", true, "", true, true, true, true, 0), row("docker", true, "", true, true, false, false, 618659840)}},
      {"macOS 14", "darwin", "arm64", {"docker", "container"}, "", "14.6.1",
       {row("container", false, old_mac, true, true, true, false, 0),
        row("docker", true, "", true, true, false, true, 618659840)}},
      {"an Intel Mac", "darwin", "amd64", {"docker"}, "", "15.0",
       {row("container", false, intel, false, false, false, false, 0),
        row("docker", true, "", true, true, true, true, 681574400)}},
      {"no version read", "darwin", "arm64", {"docker", "container"}, "", "",
       {row("container", true, "", true, true, true, true, 0), row("docker", true, "", true, true, false, false, 618659840)}},
      {"a stored choice of a missing runtime", "darwin", "arm64", {"docker"}, "container", "15.0",
       {row("container", true, "", false, false, true, true, 0), row("docker", true, "", true, true, false, false, 618659840)}},
      {"not a Mac", "linux", "amd64", {"docker"}, "container", "", {row("docker", true, "", true, true, true, true, 0)}},
  };
  for (const auto& c : cases) {
    Programs p{};
    for (const auto& n : c.programs) testing::write_script(p.dir.path() / n, "exit 0\n");
    OnHost host(c.os, c.arch);
    testing::TempDir dir{"sandbox-choice"};
    Manager m;
    m.dir = dir.path().string();
    if (!c.stored.empty()) {
      ASSERT_TRUE(m.use(c.stored));
    }
    bool asked_version = false;
    m.run = [&](const Context&, const std::vector<std::string>& argv) -> Result<std::string> {
      if (argv.at(0) == "/usr/bin/sw_vers") {
        asked_version = true;
        if (c.version.empty()) return fail("exit status 1");
        return c.version;
      }
      if (argv.at(1) == "system") return std::string("apiserver is running");
      return std::string("20.10.24");
    };
    EXPECT_EQ(m.choices(Context::background()), c.want) << c.what;
    if (c.arch != "arm64") {
      EXPECT_FALSE(asked_version) << c.what;
    }
  }
}

TEST(Choices, StoredChoiceAndWhy) {
  testing::TempDir dir{"sandbox-use"};
  Manager m;
  m.dir = dir.path().string();
  EXPECT_EQ(m.chosen(), "");
  auto bad = m.use("podman");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "sandbox: no such runtime");
  EXPECT_FALSE(fs::exists(dir.path() / "sandbox-runtime.json"));
  ASSERT_TRUE(m.use("docker"));
  EXPECT_EQ(testing::read_file(dir.path() / "sandbox-runtime.json"), R"({"runtime":"docker"})");
  EXPECT_EQ(m.chosen(), "docker");
  for (std::string_view bad_file : {"{", R"({"runtime":"podman"})", "[]"}) {
    testing::write_file(dir.path() / "sandbox-runtime.json", bad_file);
    EXPECT_EQ(m.chosen(), "") << bad_file;
  }

  // A new choice makes the next lookup look afresh.
  int looks = 0;
  m.find = [&](const Context&) -> Result<Runtime> {
    ++looks;
    return Runtime{"docker", "/fake/docker"};
  };
  m.run = [](const Context&, const std::vector<std::string>&) -> Result<std::string> { return std::string("20"); };
  ASSERT_TRUE(m.runtime_for(Context::background()));
  ASSERT_TRUE(m.runtime_for(Context::background()));
  EXPECT_EQ(looks, 1);
  ASSERT_TRUE(m.use("container"));
  ASSERT_TRUE(m.runtime_for(Context::background()));
  EXPECT_EQ(looks, 2);
  // A cached Docker that stopped answering is dropped before the lookup.
  m.run = [](const Context&, const std::vector<std::string>&) -> Result<std::string> { return fail("Cannot connect"); };
  ASSERT_TRUE(m.runtime_for(Context::background()));
  EXPECT_EQ(looks, 3);

  struct Why {
    std::string os;
    Error err;
    std::string name, want;
  };
  const Why whys[] = {
      {"darwin", Error::wrap("sandbox: start", ErrEngineDown), " Studio ",
       "Docker Desktop isn't running on Studio. Open it, and accept its agreement if it asks; the desktop starts once it "
       "runs."},
      {"darwin", ErrEngineDown, "", "Docker Desktop isn't running on this Mac. Open it, and accept its agreement if it asks; "
                                    "the desktop starts once it runs."},
      {"darwin", ErrNoRuntime, "Studio",
       "This Mac has no container runtime. Install Apple's container tool (brew install container) or Docker Desktop."},
      {"linux", ErrEngineDown, "", "Docker's engine isn't running on this computer. Start it there with `sudo systemctl start docker`."},
      {"linux", Error("anything"), "box",
       "This computer has no Docker this user can use. In Tolvo Companion on your Mac, Other computers can install it."},
  };
  for (const auto& w : whys) {
    OnHost host(w.os, "arm64");
    Manager n;
    if (!w.name.empty()) n.name = [&] { return w.name; };
    EXPECT_EQ(n.why(w.err), w.want) << w.os << " " << w.err.message();
  }
}

}  // namespace
}  // namespace tolvo::sandbox
