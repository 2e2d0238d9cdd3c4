// The link's update side on a manual executor, against a loopback HTTPS feed and real folders.
#include "Tolvo_Companion/core/update/updater.hpp"

#include <gtest/gtest.h>

#include "Tolvo_Companion/core/link/testing/fakes.hpp"
#include "Tolvo_Companion/core/update/check.hpp"
#include "Tolvo_Companion/core/update/feed.hpp"
#include "Tolvo_Companion/core/update/testing/swapping.hpp"
#include "lib/testing/tls.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tolvo::testing::HttpsServer;
using tolvo::testing::ScopedEnv;
using tolvo::testing::TempDir;
using tolvo::testing::wait_until;

class Updates : public ::testing::Test {
 protected:
  Updates() {
    fs::create_directories(home_);
    fs::create_directories(dir_.path() / "runtime");
    env_.set("HOME", home_.string());
    env_.set("XDG_RUNTIME_DIR", (dir_.path() / "runtime").string());
    env_.set("TOLVO_TEST_CA", server_.ca_file().string());
    testing::make_install(install_, "0.21.0", signer_);
    // The running copy's origin is the loopback server.
    std::ofstream(install_ / "Info.plist") << testing::info_plist("0.21.0");
    auto info = tolvo::testing::read_file(install_ / "Info.plist");
    info.replace(info.find("https://127.0.0.1/"), 18, server_.origin() + "/");
    std::ofstream(install_ / "Info.plist") << info;
    package("0.22.0");
  }
  // Serves a signed package of version as the latest release.
  void package(const std::string& version, const std::string& minimum = "") {
    const auto folder = dir_.path() / "build";
    fs::remove_all(folder);
    testing::make_install(folder, version, signer_);
    testing::sign_folder(folder, signer_);
    testing::pack(folder, dir_.path() / "pkg.tar.gz");
    std::lock_guard lk(mu_);
    package_ = tolvo::testing::read_file(dir_.path() / "pkg.tar.gz");
    manifest_ = json{{"version", version}, {"url", server_.origin() + "/pkg.tar.gz"},
                     {"size", package_.size()}, {"sha256", crypto::sha256_hex(package_)}, {"minimumMacOS", minimum}}
                    .dump();
  }
  void settle(const std::function<bool()>& until) { ASSERT_TRUE(ex_.run_until([&] { return updater_.working() == 0 && until(); })); }
  void check(bool manual) {
    updater_.check(manual);
    settle([&] { return !area_.state().update_busy; });
  }
  const UpdateState& s() const { return area_.state(); }

  TempDir dir_;
  ScopedEnv env_;
  fs::path home_ = dir_.path() / "home", install_ = dir_.path() / "prefix/lib/tolvo-companion";
  fs::path support_ = dir_.path() / "support";
  testing::Signer signer_;
  std::mutex mu_;
  std::string package_, manifest_;
  int status_ = 200;
  HttpsServer server_{[this](const HttpsServer::Request& r) {
    std::lock_guard lk(mu_);
    HttpsServer::Reply a;
    a.status = status_;
    if (r.target == "/companion/latest.json") a.body = manifest_;
    else if (r.target == "/pkg.tar.gz") a.body = package_;
    else a.status = 404;
    return a;
  }};
  ManualExecutor ex_;
  Requests requests_{ex_};
  testing::FakeHost host_{ex_, support_.string(), install_.string()};
  Bridge bridge_{requests_, host_.host()};
  int quits_ = 0;
  proc::Child app_ = testing::start({"sleep", "600"});
  UpdateArea area_{bridge_};
  Updater updater_{bridge_, area_, UpdaterHost{install_, support_, home_, [this] { ++quits_; }, app_.pid()}};
};

TEST_F(Updates, ChecksDecideAndTell) {
  check(true);
  EXPECT_EQ(s().update_note, "Version 0.22.0 is ready.");
  EXPECT_EQ(s().update_ready, "0.22.0");
  EXPECT_TRUE(s().update_prompt);
  ASSERT_TRUE(updater_.ready_release());

  // "Not now" remembers the version: an automatic check is then quiet, a manual one asks.
  updater_.dismiss();
  EXPECT_FALSE(s().update_prompt);
  EXPECT_EQ(UpdateStore::dismissed(support_), "0.22.0");
  EXPECT_EQ(s().update_ready, "0.22.0");
  check(false);
  EXPECT_FALSE(s().update_prompt);
  EXPECT_EQ(s().update_note, "Version 0.22.0 is ready.");
  check(true);
  EXPECT_TRUE(s().update_prompt);

  // A failing automatic check keeps the ready sentence; a manual one shows the notice.
  status_ = 500;
  check(false);
  EXPECT_EQ(s().update_note, "Version 0.22.0 is ready.");
  check(true);
  EXPECT_EQ(s().update_note, UpdateFeed::unreachable.text);

  // A release for a newer C library than this one; then nothing newer.
  status_ = 200;
  package("0.22.0", "999.0");
  check(true);
  EXPECT_EQ(s().update_ready, "");
  EXPECT_EQ(s().update_note, "Version 0.22.0 needs macOS 999.0 or later. This Mac stays on this version.");
  EXPECT_TRUE(s().update_prompt);  // shown earlier, it stays
  EXPECT_FALSE(updater_.ready_release());
  package("0.21.0");
  check(true);
  EXPECT_EQ(s().update_note, "This is the latest version.");
  check(false);
  EXPECT_EQ(s().update_note, "Checked on its own. This is the latest version.");

  // One at a time: a check while one runs does nothing.
  size_t before = server_.requests();
  updater_.check(true);
  updater_.check(false);
  settle([&] { return !s().update_busy; });
  EXPECT_EQ(server_.requests(), before + 1);
  EXPECT_EQ(s().update_note, "This is the latest version.");
}

TEST_F(Updates, InstallRefusalsLeaveTheCopyRunning) {
  // Nothing ready: nothing happens.
  updater_.install();
  settle([] { return true; });
  EXPECT_EQ(s().update_note, "");
  check(true);
  // The package on the server changed after the manifest: its size and digest no longer match.
  {
    std::lock_guard lk(mu_);
    package_ += "x";
  }
  updater_.install();
  settle([&] { return !s().update_busy; });
  EXPECT_EQ(s().update_note, UpdateCheck::mismatch.text);
  EXPECT_FALSE(s().update_prompt);
  EXPECT_EQ(quits_, 0);
  EXPECT_TRUE(updater_.ready_release());  // to try again
  EXPECT_TRUE(fs::is_empty(dir_.path() / "runtime"));
  // No install folder to replace: the folder names another program.
  std::ofstream(install_ / "Info.plist") << testing::info_plist("0.21.0", "com.example.other");
  updater_.install();
  settle([] { return true; });
  EXPECT_EQ(s().update_note, std::string(UpdateWords::no_target));
  EXPECT_EQ(quits_, 0);
}

TEST_F(Updates, InstallSwapsTheFolderOnceTheAppHasEnded) {
  check(true);
  updater_.install();
  settle([&] { return quits_ > 0 || !s().update_busy; });
  ASSERT_EQ(quits_, 1) << s().update_note;
  EXPECT_EQ(s().update_note, std::string(UpdateWords::installing));
  EXPECT_TRUE(bridge_.stopped());
  EXPECT_EQ(testing::version_in(install_), "0.21.0");  // not while the app runs
  ASSERT_TRUE(app_.terminate());
  ASSERT_TRUE(wait_until([&] { return testing::version_in(install_) == "0.22.0"; }, 60s));
  ASSERT_TRUE(wait_until([&] { return fs::exists(home_ / "ran"); }, 30s));
  EXPECT_TRUE(tolvo::testing::read_file(home_ / "ran").starts_with("0.22.0\n"));  // the new copy opened
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(dir_.path() / "runtime"); }, 30s));
  EXPECT_FALSE(fs::exists(install_.string() + ".prev"));
}

TEST_F(Updates, RelaunchWaitsForThisProcessAndReopens) {
  updater_.relaunch();
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(s().relaunch_note, "");
  EXPECT_TRUE(bridge_.stopped());
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(home_ / "ran"));
  ASSERT_TRUE(app_.terminate());
  ASSERT_TRUE(wait_until([&] { return fs::exists(home_ / "ran"); }, 30s));
  EXPECT_TRUE(tolvo::testing::read_file(home_ / "ran").starts_with("0.21.0\n"));
}

}  // namespace
}  // namespace tolvo::companion
