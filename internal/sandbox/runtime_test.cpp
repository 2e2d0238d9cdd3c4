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
