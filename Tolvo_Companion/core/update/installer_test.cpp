// Signature verdicts, unpacking refusals and the whole preparation against a loopback server.
#include "Tolvo_Companion/core/update/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "Tolvo_Companion/core/update/check.hpp"
#include "Tolvo_Companion/core/update/feed.hpp"
#include "Tolvo_Companion/core/update/testing/package.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"
#include "lib/testing/tls.hpp"

namespace tolvo::companion {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::HttpsServer;
using tolvo::testing::TempDir;
using testing::Signer;
using testing::TarEntry;

std::string key_of(const fs::path& folder) { return tolvo::testing::read_file(folder / "update-signer.pub"); }

TEST(UpdateCheck, TeamsAndPureChecks) {
  for (const char* ok : {"ABCDE12345", "0000000000"}) EXPECT_TRUE(UpdateCheck::valid_team(std::string(ok))) << ok;
  for (const char* bad : {"ABCDe12345", "ABCDE1234", "ABCDE123456", "", "ABCDE1234\xc3"})
    EXPECT_FALSE(UpdateCheck::valid_team(std::string(bad))) << bad;
  EXPECT_FALSE(UpdateCheck::valid_team(std::nullopt));
  Signer a, b;
  auto ta = UpdateSignature::team_of(a.public_pem());
  EXPECT_TRUE(UpdateCheck::valid_team(ta));
  EXPECT_EQ(UpdateSignature::team_of(a.public_pem()), ta);
  EXPECT_NE(UpdateSignature::team_of(b.public_pem()), ta);
  EXPECT_EQ(UpdateSignature::team_of("not a key"), std::nullopt);

  UpdateManifest m{"1.5", "", "https://h/x.tar.gz", 10, std::string(64, 'c'), "", "", ""};
  EXPECT_EQ(UpdateCheck::download(10, std::string(64, 'C'), m), std::nullopt);
  EXPECT_EQ(UpdateCheck::download(11, std::string(64, 'c'), m), UpdateCheck::mismatch);
  EXPECT_EQ(UpdateCheck::download(10, std::string(64, 'd'), m), UpdateCheck::mismatch);
  EXPECT_TRUE(UpdateCheck::identity(std::string("com.plennivox.tolvo.companion"), std::string("1.5"), m));
  EXPECT_FALSE(UpdateCheck::identity(std::string("com.plennivox.tolvo.companion"), std::string("1.6"), m));
  EXPECT_FALSE(UpdateCheck::identity(std::string("com.example.other"), std::string("1.5"), m));
  EXPECT_FALSE(UpdateCheck::identity(std::nullopt, std::string("1.5"), m));
}

TEST(UpdateCheck, RunHasAPlainEnvironmentAndATimeOut) {
  ::setenv("TOLVO_SECRET_FOR_TEST", "x", 1);
  auto env = run({"/usr/bin/env"}, std::chrono::seconds(10), true);
  EXPECT_EQ(env.code, 0);
  EXPECT_NE(env.output.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env.output;
  EXPECT_EQ(env.output.find("TOLVO_SECRET_FOR_TEST"), std::string::npos);
  EXPECT_EQ(run({"/nonexistent/tool"}, std::chrono::seconds(5), true).code, 1);
  auto slow = run({"/bin/sh", "-c", "echo started; sleep 30"}, std::chrono::milliseconds(300), true);
  EXPECT_EQ(slow.code, 1);
  EXPECT_EQ(slow.output, "");
  EXPECT_EQ(run({"/bin/sh", "-c", "exit 3"}, std::chrono::seconds(5)).code, 3);
  ::unsetenv("TOLVO_SECRET_FOR_TEST");
}

TEST(UpdateSignature, VerdictsOnAStagedCopy) {
  TempDir dir;
  Signer mine, theirs;
  const auto running = dir.path() / "running";
  testing::make_install(running, "0.21.0", mine);
  const auto team = UpdateSignature::running_team(running);
  ASSERT_TRUE(UpdateCheck::valid_team(team));
  EXPECT_EQ(UpdateSignature::running_team(dir.path() / "nowhere"), std::nullopt);

  struct Case {
    std::string what;
    std::function<void(const fs::path&)> after_signing;
    std::optional<UpdateNotice> want;
    const Signer* key = nullptr;  // the staged key and signer; default mine
  };
  const Case cases[] = {
      {"whole", [](const fs::path&) {}, std::nullopt},
      {"a file changed", [](const fs::path& f) { std::ofstream(f / "share/notes.txt") << "changed"; }, UpdateCheck::broken},
      {"an extra file", [](const fs::path& f) { std::ofstream(f / "share/extra") << "x"; }, UpdateCheck::broken},
      {"a listed file missing", [](const fs::path& f) { fs::remove(f / "share/notes.txt"); }, UpdateCheck::broken},
      {"a link", [](const fs::path& f) { fs::create_symlink("/etc/passwd", f / "share/link"); }, UpdateCheck::broken},
      {"an empty folder is fine", [](const fs::path& f) { fs::create_directory(f / "share/empty"); }, std::nullopt},
      {"signature by another key", [&](const fs::path& f) { std::ofstream(f / "SIGNATURE") << theirs.sign(tolvo::testing::read_file(f / "FILES")); },
       UpdateCheck::broken},
      {"no signature", [](const fs::path& f) { fs::remove(f / "SIGNATURE"); }, UpdateCheck::broken},
      {"another developer's package", [](const fs::path&) {}, UpdateCheck::other_signer, &theirs},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto staged = dir.path() / ("staged" + std::to_string(n++));
    const Signer& by = c.key ? *c.key : mine;
    testing::make_install(staged, "0.22.0", by);
    testing::sign_folder(staged, by);
    c.after_signing(staged);
    EXPECT_EQ(UpdateSignature::verify(staged, team, key_of(running)), c.want) << c.what;
  }
  // The same team but other key bytes (another form of the same key) is the other signer too.
  const auto staged = dir.path() / "staged0";
  EXPECT_EQ(UpdateSignature::verify(staged, team, key_of(running) + "\n"), UpdateCheck::other_signer);
  EXPECT_EQ(UpdateSignature::verify(staged, std::nullopt, key_of(running)), UpdateCheck::unsigned_copy);
  EXPECT_EQ(UpdateSignature::verify(staged, std::string("abc"), key_of(running)), UpdateCheck::unsigned_copy);
}

// The packaging steps the README gives, with the openssl tool, make a package that verifies.
TEST(UpdateSignature, TheReadmesPackagingVerifies) {
  TempDir dir;
  Signer signer;
  const auto folder = dir.path() / "rel";
  testing::make_install(folder, "0.22.0", signer);
  std::ofstream(folder / "share" / "a b.txt") << "spaced";
  // The signer's private key as the openssl tool writes it.
  auto keygen = run({"/usr/bin/openssl", "genpkey", "-algorithm", "ed25519", "-out", (dir.path() / "signer.key").string()},
                    std::chrono::seconds(30));
  ASSERT_EQ(keygen.code, 0);
  auto pub = run({"/usr/bin/openssl", "pkey", "-in", (dir.path() / "signer.key").string(), "-pubout"}, std::chrono::seconds(30), true);
  ASSERT_EQ(pub.code, 0);
  std::ofstream(folder / "update-signer.pub") << pub.output;
  auto made = run({"/bin/sh", "-c",
                   "find . -type f ! -name FILES ! -name SIGNATURE -printf '%P\\n' | LC_ALL=C sort "
                   "| while read -r f; do sha256sum \"$f\"; done > FILES && "
                   "openssl pkeyutl -sign -rawin -inkey ../signer.key -in FILES -out SIGNATURE"},
                  std::chrono::seconds(30), true, true, folder);
  ASSERT_EQ(made.code, 0) << made.output;
  auto team = UpdateSignature::team_of(pub.output);
  EXPECT_EQ(UpdateSignature::verify(folder, team, pub.output), std::nullopt);
}

TEST(UpdateInstaller, UnpackRefusesWhatIsNotFilesAndFoldersInside) {
  TempDir dir;
  using T = TarEntry::Type;
  const TarEntry ok{"./Info.plist", T::file, "x"};
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
  };
  const Case cases[] = {
      {"../x", {ok, {"../x", T::file, "escaped"}}},
      {"a/../../x", {ok, {"a/../../x", T::file, "escaped"}}},
      {"/etc/x", {ok, {(dir.path() / "abs").string(), T::file, "escaped"}}},
      {"a symlink", {ok, {"link", T::symlink, "/etc/passwd"}}},
      {"a hard link", {ok, {"hard", T::hardlink, "Info.plist"}}},
      {"a device", {ok, {"null", T::device, ""}}},
      {"a fifo", {ok, {"pipe", T::fifo, ""}}},
      {"a name twice", {ok, ok}},
      {"5x the package", {ok, {"bomb", T::file, "", 5 * 100000}}},
  };
  for (const auto& c : cases) {
    const auto tar = dir.path() / "p.tar.gz";
    testing::write_tar(tar, c.entries);
    const auto into = dir.path() / "staged";
    EXPECT_FALSE(UpdateInstaller::unpack(tar, into, 4 * 100000)) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "x")) << c.what;
    EXPECT_FALSE(fs::exists(dir.path() / "abs")) << c.what;
    fs::remove_all(into);
  }
  // A good one: folders and files, set-id bits dropped, a file of exactly the limit.
  const auto tar = dir.path() / "good.tar.gz";
  testing::write_tar(tar, {{"./", T::folder, "", 0, 0755}, ok, {"bin/", T::folder, "", 0, 0755},
                           {"bin/tool", T::file, "#!/bin/sh\n", 0, 04755}, {"big", T::file, "", 1000}});
  const auto into = dir.path() / "staged";
  ASSERT_TRUE(UpdateInstaller::unpack(tar, into, 1000 + 1 + 10));
  struct stat st {};
  ASSERT_EQ(::stat((into / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(tolvo::testing::read_file(into / "Info.plist"), "x");
  fs::remove_all(into);
  EXPECT_FALSE(UpdateInstaller::unpack(tar, into, 1000 + 1 + 9));
  EXPECT_FALSE(UpdateInstaller::unpack(dir.path() / "missing.tar.gz", dir.path() / "other", 100));
}

TEST(UpdateInstaller, TargetIsTheRunningFolderOrTheUsersOwn) {
  const fs::path running = "/opt/x/tolvo-companion", own = "/home/u/.local/lib/tolvo-companion";
  auto all = [](const fs::path&) { return true; };
  auto none = [](const fs::path&) { return false; };
  auto only = [](fs::path p) { return [p](const fs::path& q) { return q == p; }; };
  using UpdateInstaller::choose_target;
  EXPECT_EQ(choose_target(running, own, all, all), (InstallTarget{running, false}));
  EXPECT_EQ(choose_target(running, own, only(own.parent_path()), all), (InstallTarget{own, false}));
  EXPECT_EQ(choose_target(running, own, only(own.parent_path()), only(running)), std::nullopt);
  EXPECT_EQ(choose_target(running, own, all, only(own)), (InstallTarget{own, false}));
  EXPECT_EQ(choose_target(running, own, none, all), std::nullopt);

  TempDir dir;
  Signer s;
  testing::make_install(dir.path() / "prefix/lib/tolvo-companion", "0.21.0", s);
  EXPECT_EQ(UpdateInstaller::target(dir.path() / "prefix/lib/tolvo-companion", dir.path() / "home"),
            (InstallTarget{fs::canonical(dir.path() / "prefix/lib/tolvo-companion"), false}));
  EXPECT_EQ(UpdateInstaller::target(dir.path() / "prefix/lib", dir.path() / "home"), std::nullopt);
}

// One release served over HTTPS, and the running copy it updates.
struct Release {
  TempDir dir;
  Signer mine;
  fs::path running = dir.path() / "running", runtime = dir.path() / "runtime";
  std::string package;  // bytes served
  std::string path = "/Tolvo-Companion-0.22.0.tar.gz";
  HttpsServer server{[this](const HttpsServer::Request& r) {
    HttpsServer::Reply a;
    if (r.target == path) a.body = package;
    else if (r.target == "/to-http") {
      a.status = 302;
      a.headers = {{"Location", "http://127.0.0.1:9" + path}};
    } else a.status = 404;
    return a;
  }};
  fs::path ca = dir.path() / "ca.pem";

  Release() {
    fs::create_directories(runtime);
    testing::make_install(running, "0.21.0", mine);
    fs::copy_file(server.ca_file(), ca);
    ::setenv("TOLVO_TEST_CA", ca.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  }
  ~Release() {
    ::unsetenv("TOLVO_TEST_CA");
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  // Packs a folder made by edit from a signed 0.22.0 install.
  void make(const std::function<void(const fs::path&)>& before_signing = {}, const Signer* by = nullptr) {
    const auto folder = dir.path() / "build";
    fs::remove_all(folder);
    testing::make_install(folder, "0.22.0", by ? *by : mine);
    if (before_signing) before_signing(folder);
    testing::sign_folder(folder, by ? *by : mine);
    testing::pack(folder, dir.path() / "pkg.tar.gz");
    package = tolvo::testing::read_file(dir.path() / "pkg.tar.gz");
  }
  UpdateManifest manifest() const {
    return {"0.22.0", "", server.origin() + path, int64_t(package.size()), crypto_sha(package), "", "", ""};
  }
  static std::string crypto_sha(const std::string& bytes) { return crypto::sha256_hex(bytes); }
  size_t work_folders() const { return std::distance(fs::directory_iterator(runtime), fs::directory_iterator()); }
};

TEST(UpdateInstaller, PrepareStagesAVerifiedCopyOrLeavesNothing) {
  Release r;
  r.make();
  auto team = UpdateSignature::running_team(r.running);
  auto good = UpdateInstaller::prepare(Context::background(), r.manifest(), "0.21.0", team, r.running);
  ASSERT_TRUE(std::holds_alternative<UpdateInstaller::Prepared>(good)) << std::get<UpdateNotice>(good).text;
  const auto& p = std::get<UpdateInstaller::Prepared>(good);
  EXPECT_EQ(p.work.parent_path(), r.runtime);
  EXPECT_TRUE(p.work.filename().string().starts_with("tolvo-companion-update-"));
  struct stat st {};
  ASSERT_EQ(::stat(p.work.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(p.staged, p.work / "staged");
  EXPECT_TRUE(fs::exists(p.staged / "share/notes.txt"));
  EXPECT_FALSE(fs::exists(p.work / "Tolvo-Companion.tar.gz"));  // removed once unpacked
  EXPECT_EQ(p.listing_sha256, crypto::sha256_hex(tolvo::testing::read_file(p.staged / "FILES")));
  fs::remove_all(p.work);

  Signer theirs;
  struct Case {
    std::string what;
    std::function<void(Release&, UpdateManifest&, std::string& current)> setup;
    UpdateNotice want;
    bool requested = true;
  };
  const Case cases[] = {
      {"not newer", [](Release&, UpdateManifest&, std::string& c) { c = "0.22.0"; }, UpdateInstaller::not_newer, false},
      {"size one byte off", [](Release&, UpdateManifest& m, std::string&) { m.size += 1; }, UpdateCheck::mismatch},
      {"size one byte short", [](Release&, UpdateManifest& m, std::string&) { m.size -= 1; }, UpdateCheck::mismatch},
      {"another digest", [](Release&, UpdateManifest& m, std::string&) { m.sha256 = std::string(64, '0'); },
       UpdateCheck::mismatch},
      {"404", [](Release&, UpdateManifest& m, std::string&) { m.url += "x"; }, UpdateInstaller::not_downloaded},
      {"a redirect to http", [](Release& r, UpdateManifest& m, std::string&) { m.url = r.server.origin() + "/to-http"; },
       UpdateInstaller::not_downloaded},
      {"not a gzip tar",
       [](Release& r, UpdateManifest& m, std::string&) {
         r.package = "plain text";
         m = r.manifest();
       },
       UpdateInstaller::not_opened},
      {"another version inside",
       [](Release& r, UpdateManifest& m, std::string&) {
         r.make([](const fs::path& f) { std::ofstream(f / "Info.plist") << testing::info_plist("0.23.0"); });
         m = r.manifest();
       },
       UpdateInstaller::not_newer},
      {"another bundle",
       [](Release& r, UpdateManifest& m, std::string&) {
         r.make([](const fs::path& f) { std::ofstream(f / "Info.plist") << testing::info_plist("0.22.0", "com.example"); });
         m = r.manifest();
       },
       UpdateInstaller::not_newer},
      {"an executable with a /",
       [](Release& r, UpdateManifest& m, std::string&) {
         r.make([](const fs::path& f) {
           std::ofstream(f / "Info.plist") << testing::info_plist("0.22.0", "com.plennivox.tolvo.companion", "share/notes.txt");
         });
         m = r.manifest();
       },
       UpdateInstaller::not_newer},
      {"an executable not executable",
       [](Release& r, UpdateManifest& m, std::string&) {
         r.make([](const fs::path& f) { fs::permissions(f / "tolvo-companion", fs::perms(0644)); });
         m = r.manifest();
       },
       UpdateInstaller::not_newer},
      {"another signer",
       [&](Release& r, UpdateManifest& m, std::string&) {
         r.make({}, &theirs);
         m = r.manifest();
       },
       UpdateCheck::other_signer},
  };
  for (const auto& c : cases) {
    r.make();
    UpdateManifest m = r.manifest();
    std::string current = "0.21.0";
    c.setup(r, m, current);
    size_t before = r.server.requests();
    auto got = UpdateInstaller::prepare(Context::background(), m, current, team, r.running);
    ASSERT_TRUE(std::holds_alternative<UpdateNotice>(got)) << c.what;
    EXPECT_EQ(std::get<UpdateNotice>(got), c.want) << c.what;
    EXPECT_EQ(r.server.requests() > before, c.requested) << c.what;
    EXPECT_EQ(r.work_folders(), 0u) << c.what;
  }
  // Without a key of its own the running copy cannot check anything: nothing is fetched.
  r.make();
  size_t before = r.server.requests();
  EXPECT_EQ(std::get<UpdateNotice>(UpdateInstaller::prepare(Context::background(), r.manifest(), "0.21.0",
                                                            UpdateSignature::running_team(r.dir.path() / "none"),
                                                            r.dir.path() / "none")),
            UpdateCheck::unsigned_copy);
  EXPECT_EQ(r.server.requests(), before);
}

}  // namespace
}  // namespace tolvo::companion
