#include "internal/acp/bins.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

const std::string kPkg = "@s/tool";
const Strings kCommand = {"npx", "-y", kPkg, "--acp"};

// An agents folder, a fake clock, a fake npm that answers "view" with latest and installs
// a copy of the version asked for, and a log file.
class BinsTest : public ::testing::Test {
 protected:
  fs::path agents() const { return tmp_.path() / "agents"; }

  // A private copy as an install leaves it; marker_script empty: the real script.
  fs::path copy(const std::string& version, std::string marker_script = "", std::string folder = "",
                const std::string& package = kPkg) {
    if (folder.empty()) folder = copy_name(package, version);
    fs::path dir = agents() / folder;
    write_package(dir, package, version);
    if (marker_script.empty()) marker_script = "node_modules/" + package + "/cli.js";
    testing::write_file(dir / ".tolvo-ready",
                        nlohmann::ordered_json{{"package", package}, {"version", version}, {"script", marker_script}}
                            .dump());
    return dir;
  }
  static void write_package(const fs::path& root, const std::string& package, const std::string& version) {
    fs::path dir = root / "node_modules" / package;
    testing::write_file(dir / "package.json",
                        nlohmann::json{{"name", package}, {"version", version}, {"bin", "cli.js"}}.dump());
    testing::write_file(dir / "cli.js", "");
  }

  std::unique_ptr<Bins> open() {
    auto b = std::make_unique<Bins>(agents());
    b->clock = [this] {
      std::lock_guard lock(mu_);
      return clock_;
    };
    b->look = [this](const std::string& program) -> Result<std::string> {
      if (program == "node" && node_) return (tmp_.path() / "bin" / "node").string();
      return fail("no " + program);
    };
    b->npx_cache = [this] { return (tmp_.path() / "cache").string(); };
    b->npm = [this](const Context& ctx, const fs::path&, const Strings& args) -> Result<std::string> {
      std::lock_guard lock(mu_);
      calls_.push_back(args);
      if (block_) {
        mu_.unlock();
        ctx.wait();
        mu_.lock();
        saw_cancel_ = true;
        return fail("cancelled");
      }
      if (args[0] == "view") {
        if (!view_) return fail("offline");
        return *view_;
      }
      std::string spec = args.back();
      std::string version = installs_ ? *installs_ : spec.substr(spec.rfind('@') + 1);
      write_package(args[2], spec.substr(0, spec.rfind('@')), version);
      return std::string();
    };
    int fd = ::open((tmp_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    log_fds_.push_back(fd);
    b->log = std::make_shared<log::Logger>(fd);
    return b;
  }
  void TearDown() override {
    for (int fd : log_fds_) ::close(fd);
  }

  void advance(std::chrono::system_clock::duration d) {
    std::lock_guard lock(mu_);
    clock_ += d;
  }
  size_t npm_calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  std::string log_text() const { return testing::read_file(tmp_.path() / "log"); }
  Strings versions_on_disk(const std::string& package = kPkg) const {
    Strings out;
    for (const auto& c : read_copies(agents())) {
      if (c.package == package) out.push_back(c.version);
    }
    return out;
  }

  testing::TempDir tmp_;
  std::mutex mu_;
  timefmt::Time clock_ = timefmt::parse_rfc3339("2026-03-01T10:00:00Z").value();
  std::vector<Strings> calls_;
  std::optional<std::string> view_ = "1.0.0\n";
  std::optional<std::string> installs_;  // a version npm installs in place of the one asked for
  bool node_ = true, block_ = false, saw_cancel_ = false;
  std::vector<int> log_fds_;
};

TEST_F(BinsTest, StartTakesTheHighestValidCopy) {
  copy("1.2.0");
  copy("1.10.0");
  copy("1.0.0", "", "", "@s/bad");
  // Each of these would win if it counted.
  copy("9.0.0", "../escape.js", "", "@s/bad");
  copy("9.0.1", "/abs/cli.js", "", "@s/bad");
  copy("9.0.2", "", "s+bad@9.0.3", "@s/bad");  // the folder is not the copy name of its marker
  copy("9.0.4", "node_modules/@s/bad/gone.js", "", "@s/bad");
  copy("9.0.5", "", ".s+bad@9.0.5", "@s/bad");
  fs::path leftover = agents() / ".install-abc123";
  testing::write_file(leftover / "node_modules" / "x", "");
  testing::write_file(agents() / copy_name("@s/bad", "9.0.6") / ".tolvo-ready", R"({"package":"@s/bad","version":"9.0.6","script":""})");

  auto bins = open();
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(versions_on_disk(), (Strings{"1.10.0", "1.2.0"}));
  EXPECT_EQ(versions_on_disk("@s/bad"), (Strings{"1.0.0"}));
  view_.reset();
  auto tool = bins->resolve(kCommand, {});
  EXPECT_EQ(tool.how, "bin");
  EXPECT_EQ(tool.command[1], (agents() / copy_name(kPkg, "1.10.0") / "node_modules/@s/tool/cli.js").string());
  auto bad = bins->resolve({"npx", "@s/bad"}, {});
  EXPECT_EQ(bad.command[1], (agents() / copy_name("@s/bad", "1.0.0") / "node_modules/@s/bad/cli.js").string());
}

TEST_F(BinsTest, ResolveRewritesTheCommand) {
  testing::write_file(tmp_.path() / "bin" / "node", "");
  fs::path dir = copy("1.0.0");
  auto bins = open();
  bins->search_path = "/usr/bin:/bin";
  std::string bin_path = "PATH=" + (dir / "node_modules" / ".bin").string();

  auto plain = bins->resolve({"claude", "--acp"}, {"A=1"});
  EXPECT_EQ(plain.how, "");
  EXPECT_EQ(plain.command, (Strings{"claude", "--acp"}));

  auto r = bins->resolve(kCommand, {"A=1", "PATH=/spec"});
  EXPECT_EQ(r.how, "bin");
  EXPECT_EQ(r.command, (Strings{(tmp_.path() / "bin" / "node").string(),
                                (dir / "node_modules/@s/tool/cli.js").string(), "--acp"}));
  EXPECT_EQ(r.env, (Strings{"A=1", "PATH=/spec", bin_path + ":/usr/bin:/bin"}));

  bins->search_path = "";
  EXPECT_EQ(bins->resolve(kCommand, {}).env, (Strings{bin_path}));

  // The script went: the copy is dropped, and with nothing in npx's cache the launch command stays.
  fs::remove(dir / "node_modules/@s/tool/cli.js");
  auto gone = bins->resolve(kCommand, {"A=1"});
  EXPECT_EQ(gone.how, "npx");
  EXPECT_EQ(gone.command, kCommand);
  EXPECT_EQ(gone.env, (Strings{"A=1"}));
}

TEST_F(BinsTest, NoNodeKeepsTheSpecAndStillChecks) {
  node_ = false;
  copy("1.0.0");
  auto bins = open();
  auto r = bins->resolve(kCommand, {"A=1"});
  EXPECT_EQ(r.how, "npx");
  EXPECT_EQ(r.command, kCommand);
  bins->wait();
  EXPECT_EQ(npm_calls(), 1u);
}

TEST_F(BinsTest, NodeBesideAGlobalNpm) {
  node_ = false;
  fs::path prefix = tmp_.path() / "prefix";
  testing::write_file(prefix / "lib/node_modules/npm/bin/npx-cli.js", "");
  testing::write_file(prefix / "bin/node", "");
  fs::create_directories(tmp_.path() / "links");
  fs::create_symlink(prefix / "lib/node_modules/npm/bin/npx-cli.js", tmp_.path() / "links" / "npx");
  copy("1.0.0");
  auto bins = open();
  bins->look = [&](const std::string& program) -> Result<std::string> {
    if (program == "npx") return (tmp_.path() / "links" / "npx").string();
    return fail("no " + program);
  };
  auto r = bins->resolve(kCommand, {});
  EXPECT_EQ(r.how, "bin");
  EXPECT_EQ(r.command[0], (prefix / "bin/node").string());
}

TEST_F(BinsTest, NpxCacheIsScannedAtMostEveryMinute) {
  auto bins = open();
  view_.reset();
  EXPECT_EQ(bins->resolve(kCommand, {}).how, "npx");
  write_package(tmp_.path() / "cache/_npx/aaa", kPkg, "2.0.0");
  write_package(tmp_.path() / "cache/_npx/bbb", kPkg, "2.1.0");
  write_package(tmp_.path() / "cache/_npx/ccc", "@s/other", "9.0.0");
  advance(59s);
  EXPECT_EQ(bins->resolve(kCommand, {}).how, "npx");
  advance(2s);
  auto r = bins->resolve(kCommand, {});
  EXPECT_EQ(r.how, "npx-cache");
  EXPECT_EQ(r.command[1], (tmp_.path() / "cache/_npx/bbb/node_modules/@s/tool/cli.js").string());
  EXPECT_EQ(r.env.back().substr(0, r.env.back().find(':')),
            "PATH=" + (tmp_.path() / "cache/_npx/bbb/node_modules/.bin").string());
}

TEST_F(BinsTest, FailedChecksAreRetriedAfterAnHour) {
  view_.reset();
  auto bins = open();
  std::ignore = bins->resolve(kCommand, {});
  advance(30min);
  std::ignore = bins->resolve(kCommand, {});
  bins->wait();
  EXPECT_EQ(npm_calls(), 1u);
  EXPECT_NE(log_text().find("msg=agents result=\"not checked\" package=@s/tool err=offline"), std::string::npos)
      << log_text();
  advance(31min);
  std::ignore = bins->resolve(kCommand, {});
  bins->wait();
  EXPECT_EQ(npm_calls(), 2u);
}

TEST_F(BinsTest, ACheckedCopyWaitsADayAcrossRestarts) {
  copy("1.0.0");
  {
    auto bins = open();
    bins->warm({kCommand, {"claude"}, {"npx", "-y", "@s/absent"}});
    bins->wait();
    EXPECT_EQ(npm_calls(), 1u);  // the absent package gets no check from warm
  }
  EXPECT_EQ(testing::read_file(agents() / "checked.json"), R"({"@s/tool":"2026-03-01T10:00:00Z"})");
  advance(23h);
  {
    auto bins = open();
    bins->warm({kCommand});
    bins->wait();
    EXPECT_EQ(npm_calls(), 1u);
  }
  advance(2h);
  auto bins = open();
  bins->warm({kCommand});
  bins->wait();
  EXPECT_EQ(npm_calls(), 2u);
}

TEST_F(BinsTest, AnUnsetCheckTimeIsDueAndSavesBackAsItWas) {
  copy("1.0.0");
  copy("1.0.0", "", "", "@s/other");
  testing::write_file(agents() / "checked.json", R"({"@s/idle":"0001-01-01T00:00:00Z",)"
                                                 R"("@s/other":"0001-01-01T00:00:00Z","@s/tool":"2026-03-01T09:00:00Z"})");
  auto bins = open();
  bins->warm({kCommand, {"npx", "-y", "@s/other"}});
  bins->wait();
  // The tool's time was kept (no check within the day); the unset one counts as never checked.
  ASSERT_EQ(npm_calls(), 1u);
  EXPECT_EQ(calls_[0], (Strings{"view", "@s/other@latest", "version"}));
  EXPECT_EQ(testing::read_file(agents() / "checked.json"), R"({"@s/idle":"0001-01-01T00:00:00Z",)"
                                                           R"("@s/other":"2026-03-01T10:00:00Z","@s/tool":"2026-03-01T09:00:00Z"})");
}

TEST_F(BinsTest, ViewAnswers) {
  struct Case {
    const char* answer;
    const char* logged;  // empty: accepted
  } cases[] = {
      {"", R"(result="not checked" package=@s/tool err="npm gave no version: \"\"")"},
      {"not a version\n", R"(result="not checked" package=@s/tool err="npm gave no version: \"not a version\"")"},
      {"\"1.0.0\"\n", ""},
  };
  copy("1.0.0");
  for (const auto& c : cases) {
    view_ = c.answer;
    fs::remove(tmp_.path() / "log");
    auto bins = open();
    bins->warm({kCommand});
    bins->wait();
    if (*c.logged) {
      EXPECT_NE(log_text().find(c.logged), std::string::npos) << log_text();
    } else {
      EXPECT_EQ(log_text(), "");
      EXPECT_TRUE(fs::exists(agents() / "checked.json"));
    }
  }
}

TEST_F(BinsTest, InstallPrunesOlderCopies) {
  for (auto v : {"1.0.0", "1.1.0", "1.2.0"}) copy(v);
  view_ = "1.3.0\n";
  auto bins = open();
  bins->warm({kCommand});
  bins->wait();
  EXPECT_EQ(versions_on_disk(), (Strings{"1.2.0", "1.3.0"}));
  EXPECT_EQ(calls_.back(), (Strings{"install", "--prefix", calls_.back()[2], "--ignore-scripts", "--no-audit",
                                    "--no-fund", "--loglevel=error", "@s/tool@1.3.0"}));
  EXPECT_EQ(testing::read_file(agents() / copy_name(kPkg, "1.3.0") / ".tolvo-ready"),
            R"({"package":"@s/tool","version":"1.3.0","script":"node_modules/@s/tool/cli.js"})");
  EXPECT_EQ(fs::status(agents() / copy_name(kPkg, "1.3.0") / ".tolvo-ready").permissions(), fs::perms(0600));
  EXPECT_NE(log_text().find("result=installed package=@s/tool version=1.3.0 was=1.2.0 ms=0"), std::string::npos)
      << log_text();
  EXPECT_EQ(bins->resolve(kCommand, {}).command[1],
            (agents() / copy_name(kPkg, "1.3.0") / "node_modules/@s/tool/cli.js").string());
}

TEST_F(BinsTest, LatestMovingDownReplacesTheCopy) {
  copy("2.0.0");
  copy("1.0.0");
  view_ = "1.5.0";
  auto bins = open();
  bins->warm({kCommand});
  bins->wait();
  EXPECT_EQ(versions_on_disk(), (Strings{"1.5.0"}));
  EXPECT_EQ(bins->resolve(kCommand, {}).command[1],
            (agents() / copy_name(kPkg, "1.5.0") / "node_modules/@s/tool/cli.js").string());
}

TEST_F(BinsTest, AFailedInstallLeavesNothing) {
  copy("1.0.0");
  view_ = "1.1.0";
  installs_ = "1.0.1";
  auto bins = open();
  bins->warm({kCommand});
  bins->wait();
  EXPECT_NE(log_text().find(R"(result="not installed" package=@s/tool version=1.1.0 err="npm installed 1.0.1, not 1.1.0")"),
            std::string::npos)
      << log_text();
  Strings names;
  for (const auto& e : fs::directory_iterator(agents())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, (Strings{copy_name(kPkg, "1.0.0")}));
  EXPECT_EQ(bins->resolve(kCommand, {}).how, "bin");
}

TEST_F(BinsTest, ChecksWaitForQuiet) {
  copy("1.0.0");
  view_ = "1.1.0";
  auto bins = open();
  std::atomic<int> asked = 0;
  bins->quiet = [&] { return ++asked == 2 || asked >= 4; };  // busy, quiet, busy, quiet
  bins->warm({kCommand});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(npm_calls(), 0u);  // asked again only a second later
  bins->wait();
  EXPECT_EQ(asked.load(), 4);  // once before npm view, again before the install
  EXPECT_EQ(npm_calls(), 2u);
}

TEST_F(BinsTest, DestroyingCancelsTheChecks) {
  copy("1.0.0");
  copy("1.0.0", "", "", "@s/other");
  block_ = true;
  auto bins = open();
  bins->warm({kCommand});
  ASSERT_TRUE(testing::wait_until([&] { return npm_calls() == 1; }, 2s));
  bins->quiet = [] { return false; };  // never quiet: the second check waits
  bins->warm({{"npx", "@s/other"}});
  auto begun = std::chrono::steady_clock::now();
  bins.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
  EXPECT_TRUE(saw_cancel_);
  EXPECT_EQ(npm_calls(), 1u);
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace tolvo::acp
