#include <gtest/gtest.h>

#include "internal/sandbox/build.hpp"
#include "internal/sandbox/image_testing.hpp"
#include "internal/sandbox/install.hpp"
#include "lib/net/testing/testutil.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::sandbox {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using testing::TempDir;

TEST(InstallTexts, RootScriptsAndQuoting) {
  EXPECT_EQ(as_root(R"(echo "a" \b)"), R"(do shell script "echo \"a\" \\b" with administrator privileges)");
  EXPECT_EQ(shell_quote("/tmp/it's here"), R"('/tmp/it'\''s here')");
  EXPECT_EQ(gatekeeper("\"$d/c.pkg\"", kAppleTeam, true),
            R"(o=$(/usr/sbin/spctl -a -vv -t install "$d/c.pkg" 2>&1) && printf '%s' "$o" | /usr/bin/grep -q accepted )"
            R"(&& printf '%s' "$o" | /usr/bin/grep -qF '(UPBK2H6LZM)')");
  EXPECT_EQ(apple_root_script("/dl/it's.pkg"),
            R"(d=$(/usr/bin/mktemp -d /private/var/tmp/tolvo-install.XXXXXX) || exit 1; /bin/cp '/dl/it'\''s.pkg' )"
            R"("$d/c.pkg" && o=$(/usr/sbin/spctl -a -vv -t install "$d/c.pkg" 2>&1) && printf '%s' "$o" | )"
            R"(/usr/bin/grep -q accepted && printf '%s' "$o" | /usr/bin/grep -qF '(UPBK2H6LZM)' && /usr/sbin/installer )"
            R"(-pkg "$d/c.pkg" -target /; r=$?; /bin/rm -rf "$d"; exit $r)");
  EXPECT_EQ(docker_root_script("/tmp/s/Docker.app"),
            R"(d=$(/usr/bin/mktemp -d /private/var/tmp/tolvo-install.XXXXXX) || exit 1; /usr/bin/ditto )"
            R"('/tmp/s/Docker.app' "$d/Docker.app" && o=$(/usr/sbin/spctl -a -vv "$d/Docker.app" 2>&1) && )"
            R"(printf '%s' "$o" | /usr/bin/grep -q accepted && printf '%s' "$o" | /usr/bin/grep -qF '(9BNSXJN65R)' )"
            R"(&& /usr/bin/ditto "$d/Docker.app" '/Applications/Docker.app'; r=$?; /bin/rm -rf "$d"; exit $r)");
}

TEST(InstallTexts, Gatekeeper) {
  struct Case {
    std::string output;
    bool want;
  };
  const Case cases[] = {
      {"/x.pkg: accepted\nsource=Notarized Developer ID\norigin=Developer ID Installer: Apple Inc. (UPBK2H6LZM)\n", true},
      {"/x.pkg: accepted\n   origin=Developer ID Installer: Apple Inc. (UPBK2H6LZM)  ", true},
      {"/x.pkg: accepted\norigin=Developer ID Installer: Someone (ABCDE12345)\n", false},
      {"/x.pkg: accepted\norigin=Developer ID Installer: Apple Inc. (UPBK2H6LZM) extra\n", false},
      {"/x.pkg: rejected\norigin=Developer ID Installer: Apple Inc. (UPBK2H6LZM)\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(accepted_by(c.output, kAppleTeam), c.want) << c.output;
}

TEST(InstallTexts, ReleaseAssets) {
  const std::string dl = "https://dl.example/apple/container/releases/download/";
  auto asset = [](std::string name, std::string url, int size) {
    return R"({"name":")" + name + R"(","browser_download_url":")" + url + R"(","size":)" + std::to_string(size) + "}";
  };
  struct Case {
    std::string name, body, want;  // want: URL, or the failure
  };
  const Case cases[] = {
      {"first of two", R"({"assets":[)" + asset("container-0.5.0-installer-signed.pkg", dl + "a", 1) + "," +
                           asset("container-0.6.0-installer-signed.pkg", dl + "b", 2) + "]}",
       dl + "a"},
      {"outside the prefix skipped",
       R"({"assets":[)" + asset("container-0.5.0-installer-signed.pkg", "https://evil.example/apple/container/releases/download/a", 1) + "]}",
       "Apple's release has no signed installer"},
      {"no version", R"({"assets":[)" + asset("container-installer-signed.pkg", dl + "a", 1) + "]}",
       "Apple's release has no signed installer"},
      {"not signed", R"({"assets":[)" + asset("container-0.5.0-installer.pkg", dl + "a", 1) + "]}",
       "Apple's release has no signed installer"},
      {"not JSON", "<html>", "Apple's release could not be read"},
  };
  for (const auto& c : cases) {
    auto r = pick_installer(c.body, dl);
    EXPECT_EQ(r ? r->url : r.error().message(), c.want) << c.name;
  }
}

TEST(InstallTexts, RecordChanges) {
  Install a{"docker", "downloading", 0.421, ""}, b = a;
  b.progress = 0.428;
  EXPECT_FALSE(install_changed(a, b));
  a.progress = 0.429;
  b.progress = 0.431;
  EXPECT_TRUE(install_changed(a, b));
  b = a;
  b.runtime = "container";
  EXPECT_FALSE(install_changed(a, b));
  b.note = "n";
  EXPECT_TRUE(install_changed(a, b));
  EXPECT_EQ(install_json(Install{"docker", "checking", 0, ""}), R"({"runtime":"docker","step":"checking"})");
  EXPECT_EQ(install_json(Install{}), "{}");
}

// A Mac, its download hosts on a loopback server, and every command through a fake.
struct Job : ::testing::Test {
  TempDir data;
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int dmg_status = 200;
  std::string osascript_err;
  bool engine_comes_up = false;  // Docker answers once Docker Desktop was opened
  bool opened = false;
  std::string assessed = "accepted\norigin=Developer ID Application: Docker Inc (9BNSXJN65R)\n";
  net::testing::TestServer srv{[this](net::ResponseWriter& w, net::Request& r) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !hold; });
    if (r.path == "/mac/main/" + host_arch + "/Docker.dmg") {
      w.write_header(dmg_status);
      if (dmg_status == 200) w.write(std::string(5000, 'd'));
      return;
    }
    if (r.path == "/repos/apple/container/releases/latest") {
      EXPECT_EQ(r.headers.value("Accept"), "application/vnd.github+json");
      w.write(R"({"assets":[{"name":"container-0.5.0-installer-signed.pkg","browser_download_url":")" +
              srv.url("/apple/container/releases/download/0.5.0/c.pkg") + R"(","size":3000}]})");
      return;
    }
    if (r.path == "/apple/container/releases/download/0.5.0/c.pkg") {
      w.write(std::string(3000, 'p'));
      return;
    }
    w.write_header(404);
  }};
  std::vector<Install> seen;
  FakeRunner fake;
  Manager m;  // last: its tasks, which reach the members above, end with it
  std::string saved_os = host_os;
  InstallHosts saved_hosts = install_hosts();
  SetupTimes saved_times = setup_times();
  Assess saved_assess = assess;

  void SetUp() override {
    host_os = "darwin";
    install_hosts() = InstallHosts{srv.url("/repos/apple/container/releases/latest"),
                                   srv.url("/apple/container/releases/download/"), srv.url("/mac/main/%s/Docker.dmg")};
    setup_times().install_wait = 200ms;
    setup_times().install_poll = 10ms;
    assess = [this](const Context&, const Argv& argv) -> Result<std::string> {
      EXPECT_EQ(argv[0], "/usr/sbin/spctl");
      std::lock_guard lock(mu);
      return assessed;
    };
    fake.answer([this](const Argv& a) -> Result<std::string> {
      std::lock_guard lock(mu);
      if (a[0] == "/usr/bin/osascript" && !osascript_err.empty()) return fail(osascript_err);
      if (a[0] == "/usr/bin/open") opened = true;
      if (a.size() > 1 && a[1] == "info") {
        if (engine_comes_up && opened) return std::string("20.10.24");
        return fail("Cannot connect to the Docker daemon");
      }
      if (a.size() > 2 && a[1] == "image" && a[2] == "inspect") return fail("absent");
      return std::string();
    });
    m.run = fake.runner();
    m.dir = data.path().string();
    m.on_change = [this] {
      std::lock_guard lock(mu);
      auto rec = m.installing();
      if (seen.empty() || seen.back().step != rec.step || seen.back().note != rec.note) seen.push_back(rec);
    };
  }
  void TearDown() override {
    host_os = saved_os;
    install_hosts() = saved_hosts;
    setup_times() = saved_times;
    assess = saved_assess;
  }
  Install finished() {
    EXPECT_TRUE(testing::wait_until(
        [&] {
          auto s = m.installing().step;
          return s == "done" || s == "failed";
        },
        testing::slack(20s)));
    return m.installing();
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& s : seen) out.push_back(s.step);
    return out;
  }
};

TEST_F(Job, DockerDesktopStepsAndCleanUp) {
  ASSERT_TRUE(m.install_runtime(Context::background(), "docker"));
  auto end = finished();
  EXPECT_EQ(end.step, "failed");
  EXPECT_EQ(end.note, "Docker Desktop did not start; open it and finish its setup, then try again");
  EXPECT_EQ(steps(), (std::vector<std::string>{"downloading", "checking", "installing", "installing", "starting",
                                               "failed"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[3].note, "macOS asks for your password to put Docker in Applications.");
  }
  auto attach = fake.calls_of({"attach"});
  ASSERT_EQ(attach.size(), 1u);
  const std::string mount = attach[0][6];
  EXPECT_EQ(attach[0], (Argv{"/usr/bin/hdiutil", "attach", "-nobrowse", "-readonly", "-noverify", "-mountpoint", mount,
                             data.path().string() + "/downloads/Docker.dmg"}));
  auto ditto = fake.calls_of({mount + "/Docker.app"});
  ASSERT_EQ(ditto.size(), 1u);
  const std::string staged = ditto[0][2];
  EXPECT_TRUE(std::filesystem::path(staged).parent_path().filename().string().starts_with("tolvo-docker-app-"));
  auto root = fake.calls_of({"-e"});
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0], (Argv{"/usr/bin/osascript", "-e", as_root(docker_root_script(staged))}));
  EXPECT_EQ(fake.calls_of({"-a"}).size(), 1u);
  EXPECT_EQ(fake.calls_of({"detach"}), (std::vector<Argv>{{"/usr/bin/hdiutil", "detach", mount, "-force"}}));
  // Nothing is left: not the disk image, its mount point or the staging folder.
  EXPECT_FALSE(std::filesystem::exists(data.path() / "downloads" / "Docker.dmg"));
  EXPECT_FALSE(std::filesystem::exists(mount));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(staged).parent_path()));
}

TEST_F(Job, DoneStoresTheChoiceAndBuildsTheImage) {
  {
    std::lock_guard lock(mu);
    engine_comes_up = true;
  }
  m.tree = kSmallTree;
  ASSERT_TRUE(m.install_runtime(Context::background(), "docker"));
  auto end = finished();
  EXPECT_EQ(end, (Install{"docker", "done", 0, ""}));
  EXPECT_EQ(testing::read_file(data.path() / "sandbox-runtime.json"), R"({"runtime":"docker"})");
  // The image build starts on its own.
  EXPECT_TRUE(testing::wait_until([&] { return fake.calls_of({"build"}).size() == 2; }, testing::slack(20s)));
  EXPECT_TRUE(m.wanted());
}

TEST_F(Job, RefusalsAndFailures) {
  {
    std::lock_guard lock(mu);
    assessed = "accepted\norigin=Developer ID Application: Someone (ABCDE12345)\n";
  }
  ASSERT_TRUE(m.install_runtime(Context::background(), "docker"));
  EXPECT_EQ(finished().note, "the download is not Docker's, signed and notarized");
  EXPECT_TRUE(fake.calls_of({"-e"}).empty());

  // A failed install leaves the way open; a 503 leaves no partial file.
  {
    std::lock_guard lock(mu);
    dmg_status = 503;
  }
  ASSERT_TRUE(m.install_runtime(Context::background(), "docker"));
  EXPECT_EQ(finished().note, "the download answered 503");
  EXPECT_FALSE(std::filesystem::exists(data.path() / "downloads" / "Docker.dmg.partial"));

  // Apple's tool: the password prompt cancelled.
  {
    std::lock_guard lock(mu);
    osascript_err = "execution error: User canceled. (-128)";
    assessed = "accepted\norigin=Developer ID Installer: Apple Inc. (UPBK2H6LZM)\n";
  }
  ASSERT_TRUE(m.install_runtime(Context::background(), "container"));
  auto end = finished();
  EXPECT_EQ(end.note, "it was not installed: execution error: User canceled. (-128)");
  const std::string pkg = data.path().string() + "/downloads/container-installer.pkg";
  EXPECT_EQ(fake.calls_of({"-e"}).back(), (Argv{"/usr/bin/osascript", "-e", as_root(apple_root_script(pkg))}));
  EXPECT_FALSE(std::filesystem::exists(pkg));

  EXPECT_EQ(m.install_runtime(Context::background(), "podman").error().message(), "sandbox: no such runtime");
  host_os = "linux";
  EXPECT_EQ(m.install_runtime(Context::background(), "docker").error().message(),
            "sandbox: set up Docker on this computer with its package manager");
}

TEST_F(Job, OneAtATime) {
  {
    std::lock_guard lock(mu);
    hold = true;
  }
  ASSERT_TRUE(m.install_runtime(Context::background(), "docker"));
  auto second = m.install_runtime(Context::background(), "container");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "sandbox: a setup is already under way");
  EXPECT_EQ(m.installing().runtime, "docker");
  {
    std::lock_guard lock(mu);
    hold = false;
    dmg_status = 404;
  }
  cv.notify_all();
  EXPECT_EQ(finished().note, "the download answered 404");
}

TEST_F(Job, DownloadProgressWithoutALength) {
  // The expected size stands in when the answer gives no length; the record never passes 1.
  net::testing::TestServer chunked([](net::ResponseWriter& w, net::Request&) {
    w.write(std::string(1000, 'x'));
    w.flush();
    w.write(std::string(1000, 'y'));
  });
  std::vector<double> fractions;
  m.on_change = [&] { fractions.push_back(m.installing().progress); };
  const std::string path = (data.path() / "f").string();
  ASSERT_TRUE(ManagerTest::fetch_to(m, chunked.url("/f"), path, 1000));
  EXPECT_EQ(testing::read_file(path).size(), 2000u);
  ASSERT_FALSE(fractions.empty());
  EXPECT_EQ(fractions.back(), 1.0);
}

TEST_F(Job, DownloadsNeverWriteThroughALink) {
  const auto outside = data.path() / "outside";
  testing::write_file(outside, "keep me");
  const std::string path = (data.path() / "Docker.dmg").string();
  std::filesystem::create_symlink(outside, path + ".partial");
  EXPECT_FALSE(ManagerTest::fetch_to(m, srv.url("/mac/main/" + host_arch + "/Docker.dmg"), path, 5000));
  EXPECT_EQ(testing::read_file(outside), "keep me");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(DockerStart, OneStartAndARest) {
  SetupTimes saved = setup_times();
  setup_times().docker_wait = 100ms;
  setup_times().docker_poll = 10ms;
  FakeRunner fake([](const Argv& a) -> Result<std::string> {
    if (a.size() > 1 && a[1] == "info") return fail("Cannot connect to the Docker daemon");
    std::this_thread::sleep_for(50ms);
    return std::string();
  });
  Manager m;
  m.run = fake.runner();
  bool a = true, b = true;
  std::thread t1([&] { a = ManagerTest::start_docker(m, Context::background()); });
  std::thread t2([&] { b = ManagerTest::start_docker(m, Context::background()); });
  t1.join();
  t2.join();
  EXPECT_FALSE(a);
  EXPECT_FALSE(b);
  EXPECT_EQ(fake.calls_of({"-a"}), (std::vector<Argv>{{"/usr/bin/open", "-a", "/Applications/Docker.app"}}));
  // Resting after the failed start: no command at all.
  auto before = fake.calls().size();
  ManagerTest::docker_failed_at(m, Clock::now() - 5min);
  EXPECT_FALSE(ManagerTest::start_docker(m, Context::background()));
  EXPECT_EQ(fake.calls().size(), before);
  ManagerTest::docker_failed_at(m, Clock::now() - 11min);
  EXPECT_FALSE(ManagerTest::start_docker(m, Context::background()));
  EXPECT_EQ(fake.calls_of({"-a"}).size(), 2u);
  setup_times() = saved;
}

TEST(DockerStart, ACallerThatGivesUpLeavesTheStartRunning) {
  SetupTimes saved = setup_times();
  setup_times().docker_wait = 300ms;
  setup_times().docker_poll = 10ms;
  FakeRunner fake([](const Argv& a) -> Result<std::string> {
    if (a.size() > 1 && a[1] == "info") return fail("down");
    return std::string();
  });
  Manager m;
  m.run = fake.runner();
  Context ctx = Context::background().with_timeout(20ms);
  EXPECT_FALSE(ManagerTest::start_docker(m, ctx));
  // A later caller joins the same start and gets its end.
  EXPECT_FALSE(ManagerTest::start_docker(m, Context::background()));
  EXPECT_EQ(fake.calls_of({"-a"}).size(), 1u);
  setup_times() = saved;
}

TEST(DockerStart, UpForgetsTheCachedRuntime) {
  SetupTimes saved = setup_times();
  setup_times().docker_poll = 10ms;
  std::atomic<bool> opened{false};
  FakeRunner fake([&](const Argv& a) -> Result<std::string> {
    if (a[0] == "/usr/bin/open") opened = true;
    if (a.size() > 1 && a[1] == "info") return opened ? Result<std::string>("20.10.24") : fail("down");
    return std::string();
  });
  Manager m;
  m.run = fake.runner();
  int finds = 0;
  m.find = [&](const Context&) -> Result<Runtime> {
    ++finds;
    return Runtime{"docker", "/usr/bin/docker"};
  };
  ASSERT_TRUE(m.runtime(Context::background(), false));
  EXPECT_TRUE(ManagerTest::start_docker(m, Context::background()));
  ASSERT_TRUE(m.runtime(Context::background(), false));
  EXPECT_EQ(finds, 2);  // looked up afresh after the start
  setup_times() = saved;
}

TEST(Activate, DockerAnsweringOpensNothingAndPreloads) {
  std::string saved = host_os;
  host_os = "darwin";
  FakeRunner fake([](const Argv& a) -> Result<std::string> {
    if (a.size() > 1 && a[1] == "info") return std::string("20.10.24");
    return std::string();
  });
  Manager m;
  m.run = fake.runner();
  m.tree = kSmallTree;
  std::atomic<int> found{0};
  m.find = [&](const Context&) -> Result<Runtime> {
    ++found;
    return Runtime{"docker", "/usr/bin/docker"};
  };
  m.activate(Context::background(), "docker");
  // The preload looks for the image once the runtime is found.
  ASSERT_TRUE(testing::wait_until([&] { return !fake.calls_of({"image", "inspect"}).empty(); }, testing::slack(10s)));
  EXPECT_TRUE(fake.calls_of({"-a"}).empty());
  EXPECT_EQ(found.load(), 1);
  host_os = saved;
}

TEST(Activate, NotAMacNeverOpensDockerDesktop) {
  FakeRunner fake;
  Manager m;
  m.run = fake.runner();
  std::atomic<int> told{0};
  m.on_change = [&] { ++told; };
  m.activate(Context::background(), "docker");
  ASSERT_TRUE(testing::wait_until([&] { return told.load() > 0; }, testing::slack(10s)));
  EXPECT_TRUE(fake.calls_of({"-a"}).empty());
}

}  // namespace
}  // namespace tolvo::sandbox
