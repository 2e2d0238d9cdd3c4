// The installed companion updates itself: it finds 0.22.0 on its own, the owner answers
// Update, it quits and its bridge child gets SIGTERM, the folder is swapped and the new copy runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <span>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/update/check.hpp"
#include "Tolvo_Companion/core/update/installer.hpp"
#include "Tolvo_Companion/core/update/testing/package.hpp"
#include "lib/base/strings.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/client.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/tls.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvo::testing::HttpsServer;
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

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (int c; f >> c;) out.push_back(c);
  return out;
}

// Processes whose program is folder/name.
std::vector<int> running(const fs::path& program) {
  std::vector<int> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string n = e.path().filename().string();
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe == program) out.push_back(std::stoi(n));
  }
  return out;
}

std::string sh(const std::string& command) {
  proc::Spec s;
  s.argv = {"/bin/sh", "-c", command};
  auto r = proc::run(Context::background().with_timeout(120s), s);
  EXPECT_TRUE(r && r->exit.ok()) << command << ": " << (r ? r->err : r.error().message());
  return r ? r->out : "";
}

// The whole screen into the test's screenshot folder, for a look after a failure.
void shot(const std::string& name) {
  const char* folder = std::getenv("TOLVO_SCREENSHOTS");
  const char* display = std::getenv("DISPLAY");
  if (!folder || !display) return;
  proc::Spec s;
  s.argv = {"ffmpeg", "-loglevel", "error", "-y", "-f", "x11grab", "-i", display, "-frames:v", "1",
            std::string(folder) + "/" + name + ".png"};
  s.out = s.err = proc::Stdio::Null;
  std::ignore = proc::run(Context::background().with_timeout(30s), s);
}

std::string set_plist(std::string text, const std::string& key, const std::string& value) {
  std::regex re("(<key>" + key + "</key>\\s*<string>)[^<]*(</string>)");
  return std::regex_replace(text, re, "$01" + value + "$02");  // two digits: a value may start with one
}

TEST(SelfUpdate, FindsAskedInstallsAndReopens) {
  TempDir dir;
  const fs::path prefix = dir.path() / "prefix", folder = prefix / "lib/tolvo-companion";
  const fs::path home = dir.path() / "home", runtime = dir.path() / "runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms(0700));
  sh("cmake --install '" + tolvo::testing::build_dir().string() + "' --prefix '" + prefix.string() + "' --strip >/dev/null");
  ASSERT_TRUE(fs::exists(folder / "tolvo-companion"));

  // As a build with a signing key: the developer's key installed beside the program, and the
  // download origin on this run's server.
  testing::Signer signer;
  std::ofstream(folder / "update-signer.pub") << signer.public_pem();
  std::string package, manifest;
  std::mutex mu;
  HttpsServer server([&](const HttpsServer::Request& r) {
    std::lock_guard lk(mu);
    HttpsServer::Reply a;
    if (r.target == "/companion/latest.json") a.body = manifest;
    else if (r.target == "/Tolvo-Companion.tar.gz") a.file = dir.path() / "pkg.tar.gz";
    else a.status = 404;
    return a;
  });
  std::string info = tolvo::testing::read_file(folder / "Info.plist");
  std::ofstream(folder / "Info.plist") << set_plist(info, "TolvoDownloads", server.origin() + "/");
  const std::string running_version = "0.21.0";
  ASSERT_NE(info.find("<string>" + running_version + "</string>"), std::string::npos) << info;

  // The release: the same folder as 0.22.0, signed and packed.
  const fs::path build = dir.path() / "build";
  fs::copy(folder, build, fs::copy_options::recursive);
  std::ofstream(build / "Info.plist") << set_plist(tolvo::testing::read_file(folder / "Info.plist"),
                                                   "CFBundleShortVersionString", "0.22.0");
  testing::sign_folder(build, signer);
  testing::pack(build, dir.path() / "pkg.tar.gz");
  // A sanitizer build's programs pack more than 4:1, which unpacking refuses as a bomb; bytes
  // that do not compress bring the package to a release's ratio.
  uintmax_t unpacked = 0;
  for (const auto& e : fs::recursive_directory_iterator(build))
    if (e.is_regular_file()) unpacked += e.file_size();
  if (const uintmax_t packed = fs::file_size(dir.path() / "pkg.tar.gz"); unpacked > 3 * packed) {
    std::string noise((unpacked - 3 * packed) / 2 + 1, '\0');
    crypto::random_fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(noise.data()), noise.size()));
    std::ofstream(build / "padding.bin", std::ios::binary) << noise;
    testing::sign_folder(build, signer);
    testing::pack(build, dir.path() / "pkg.tar.gz");
  }
  {
    std::lock_guard lk(mu);
    manifest = nlohmann::json{{"version", "0.22.0"},
                              {"url", server.origin() + "/Tolvo-Companion.tar.gz"},
                              {"size", fs::file_size(dir.path() / "pkg.tar.gz")},
                              {"sha256", crypto::sha256_hex(tolvo::testing::read_file(dir.path() / "pkg.tar.gz"))}}
                   .dump();
  }

  // The package stages under the running copy (a fault here is the test's own).
  {
    const fs::path work = dir.path() / "trial";
    fs::create_directories(work);
    fs::copy_file(dir.path() / "pkg.tar.gz", work / "p.tar.gz");
    auto m = UpdateManifest::parse(manifest);
    ASSERT_TRUE(std::holds_alternative<UpdateManifest>(m));
    auto staged = UpdateInstaller::stage(work / "p.tar.gz", work, std::get<UpdateManifest>(m),
                                         UpdateSignature::running_team(folder), folder);
    ASSERT_TRUE(std::holds_alternative<UpdateInstaller::Prepared>(staged)) << std::get<UpdateNotice>(staged).text << tolvo::testing::read_file(build / "Info.plist");
    fs::remove_all(work);
  }

  const int port = free_port();
  proc::Spec spec;
  spec.argv = {(folder / "tolvo-companion").string()};
  spec.env = {"HOME=" + home.string(), "TOLVO_DIR=" + (home / "data").string(),
              "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_RUNTIME_DIR=" + runtime.string(),
              "TOLVO_TEST_PORT=" + std::to_string(port), "TOLVO_TEST_CA=" + server.ca_file().string()};
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  auto app = proc::Child::start(spec);
  ASSERT_TRUE(app) << app.error().message();
  ASSERT_TRUE(wait_until([&] { return healthy(port); }, 60s)) << "no bridge answered on " << port;
  auto kids = children_of(app->pid());
  ASSERT_EQ(kids.size(), 1u);
  const int bridge = kids[0];
  // Whatever happens, nothing started from the folder outlives the test.
  struct Reap {
    fs::path folder;
    ~Reap() {
      for (const char* p : {"tolvo-companion", "tolvo"})
        for (int pid : running(folder / p)) ::kill(pid, SIGKILL);
    }
  } reap{folder};

  // The check on its own, 8 s after start, asks; the owner answers Update.
  std::string alert;
  ASSERT_TRUE(wait_until([&] {
    proc::Spec s;
    s.argv = {"xdotool", "search", "--onlyvisible", "--name", "^Update Tolvo Companion\\?$"};
    auto r = proc::run(Context::background().with_timeout(10s), s);
    alert = r && r->exit.ok() ? std::string(str::trim(r->out)) : "";
    return !alert.empty();
  }, 60s)) << "no update question";
  shot("question");
  sh("xdotool windowfocus --sync " + alert + " && xdotool key --clearmodifiers Tab space");
  std::this_thread::sleep_for(3s);
  shot("answered");
  std::this_thread::sleep_for(5s);
  sh("xdotool mousemove 300 600 click --repeat 40 5");
  shot("bottom");

  // It quits, its own bridge is told to end, and it is reaped at once (a zombie still answers
  // the waiter's probe).
  auto exit = app->wait_for(120s);
  ASSERT_TRUE(exit && exit->has_value()) << "the companion did not end; its folders:\n"
                                         << sh("find '" + home.string() + "' '" + runtime.string() + "' -maxdepth 4 | head -50");
  EXPECT_EQ((*exit)->code, 0);
  EXPECT_TRUE(wait_until([&] { return !tolvo::testing::process_alive(bridge); }, 30s));

  // The folder holds 0.22.0, nothing beside it, no work folder, and the new copy runs.
  ASSERT_TRUE(wait_until([&] {
    return tolvo::testing::read_file(folder / "Info.plist").find("<string>0.22.0</string>") != std::string::npos;
  }, 90s));
  EXPECT_TRUE(wait_until([&] { return !fs::exists(folder.string() + ".prev"); }, 30s));  // removed last
  EXPECT_FALSE(fs::exists(folder.string() + ".next"));
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(runtime) || !running(folder / "tolvo-companion").empty(); }, 30s));
  std::vector<int> reopened;
  EXPECT_TRUE(wait_until([&] { return !(reopened = running(folder / "tolvo-companion")).empty(); }, 30s));
  EXPECT_TRUE(wait_until([&] { return healthy(port); }, 60s)) << "the new copy's bridge";
  for (auto& e : fs::directory_iterator(runtime))
    EXPECT_FALSE(e.path().filename().string().starts_with("tolvo-companion-update-")) << e.path();
  // Ends the new copy (and with it its bridge).
  for (int pid : reopened) ::kill(pid, SIGTERM);
  EXPECT_TRUE(wait_until([&] { return running(folder / "tolvo-companion").empty() && running(folder / "tolvo").empty(); }, 30s));
}

}  // namespace
}  // namespace tolvo::companion
