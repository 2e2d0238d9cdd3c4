#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/folders/folders.hpp"
#include "lib/base/errno.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::folders {
namespace {

namespace fs = std::filesystem;

TEST(Browsable, LibraryItselfAndTheRest) {
  const Places p{"/h", "/h/Library/App/tolvo"};
  struct Case {
    std::string real;
    std::optional<Refusal> upload, browse;
  };
  const Case cases[] = {
      {"/h", std::nullopt, std::nullopt},
      {"/h/Library", kFolderLibrary, std::nullopt},
      {"/h/LIBRARY", kFolderLibrary, std::nullopt},
      {"/h/Library/Mobile Documents/com~apple~CloudDocs", std::nullopt, std::nullopt},
      {"/h/library/CloudStorage/Drive", std::nullopt, std::nullopt},
      {"/h/Library/Caches", kFolderLibrary, kFolderLibrary},
      {"/h/Library/Keychains", kFolderSecret, kFolderSecret},
      {"/h/Library/App/tolvo", kFolderSecret, kFolderSecret},
      {"/h/.config", kFolderSettings, kFolderSettings},
      {"/tmp", kFolderOutside, kFolderOutside},
      {"/h/STRASSE/x.pem", kFolderSecret, kFolderSecret},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uploadable(p, c.real), c.upload) << c.real;
    EXPECT_EQ(browsable(p, c.real), c.browse) << c.real;
  }
}

TEST(Downloadable, SecretsAndTheChannel) {
  const Places p{"/h", ""};
  struct Case {
    std::string real;
    std::optional<Refusal> plain, channel;
  };
  const Case cases[] = {
      {"/h/Projects/app/.env", kFolderSecret, std::nullopt},
      {"/h/Projects/app/.env.example", std::nullopt, std::nullopt},
      {"/h/Projects/app/server.pem", kFolderSecret, kFolderSecret},
      {"/h/.ssh/id_ed25519", kFolderSecret, kFolderSecret},
      {"/h/.zsh_history", kFolderSecret, kFolderSecret},
      {"/h/Projects/app/.git/config", kFolderSecret, kFolderSecret},
      {"/h/.gitconfig", std::nullopt, std::nullopt},
      {"/h/.config/app.json", kFolderSettings, kFolderSettings},
      {"/tmp/x", kFolderOutside, kFolderOutside},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downloadable(p, c.real, false), c.plain) << c.real;
    EXPECT_EQ(downloadable(p, c.real, true), c.channel) << c.real;
  }
}

TEST(RefusalOf, SystemErrors) {
  EXPECT_EQ(refusal_of(errno_error("open", "/x", EPERM)), kFolderAccess);
  EXPECT_EQ(refusal_of(errno_error("open", "/x", EACCES)), kFolderDenied);
  EXPECT_EQ(refusal_of(errno_error("open", "/x", ENOTDIR)), kFolderNotDir);
  EXPECT_EQ(refusal_of(errno_error("open", "/x", ENOENT)), kFolderMissing);
  EXPECT_EQ(refusal_of(Error::wrap("up", refused(kFolderSecret))), kFolderSecret);
}

struct Home {
  testing::TempDir tmp{"folders-open"};
  fs::path home = tmp.path() / "home", outside = tmp.path() / "outside";
  Places places;
  Home() {
    fs::create_directories(home / "Projects/app");
    fs::create_directories(home / ".ssh");
    fs::create_directories(outside);
    testing::write_file(home / "file.txt", "x");
    fs::create_symlink(outside, home / "away");
    places.home = fs::canonical(home).string();
  }
};

TEST(OpenFolder, Refusals) {
  Home h;
  struct Case {
    std::string dir;
    bool browse;
    std::optional<Refusal> want;
  };
  const Case cases[] = {
      {"~", false, std::nullopt},
      {" ~/Projects/app ", false, std::nullopt},
      {"Documents", false, kFolderPath},
      {std::string("/tmp/a\0", 7), false, kFolderPath},
      {"~/file.txt", false, kFolderNotDir},
      {"~/missing", false, kFolderMissing},
      {h.outside.string(), true, kFolderOutside},
      {"~/away", false, kFolderOutside},
      {"~/.ssh", true, kFolderSecret},
  };
  for (const auto& c : cases) {
    auto r = open_folder(h.places, c.dir, c.browse);
    if (!c.want) {
      ASSERT_TRUE(r) << c.dir << ": " << r.error().message();
      EXPECT_EQ(opened_at(r->dir), r->path);
    } else {
      ASSERT_FALSE(r) << c.dir;
      EXPECT_EQ(refusal_of(r.error()), *c.want) << c.dir;
    }
  }
}

TEST(OpenFolder, AFolderSwappedForALinkIsCheckedWhereItLies) {
  Home h;
  // "swap" is a folder when it is resolved and may be a link outside when it is opened.
  fs::path swap = h.home / "swap", other = h.home / "swap.link";
  fs::create_directories(swap);
  fs::create_symlink(h.outside, other);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, swap.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
  });
  int opened = 0;
  for (int i = 0; i < 2000; ++i) {
    auto r = open_folder(h.places, "~/swap", false);
    if (!r) continue;
    ++opened;
    ASSERT_TRUE(rel_under(h.places.home, opened_at(r->dir))) << opened_at(r->dir);
    ASSERT_TRUE(rel_under(h.places.home, r->path)) << r->path;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(opened, 0);
}

TEST(OpenUploadDir, BlankMeansDownloads) {
  Home h;
  auto r = open_upload_dir(h.places, "  ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, h.places.home + "/Downloads");
  struct stat st {};
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // An existing one is taken as it is.
  ::chmod(r->path.c_str(), 0700);
  ASSERT_TRUE(open_upload_dir(h.places, ""));
  ::stat(r->path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(refusal_of(open_upload_dir(h.places, "~/.ssh").error()), kFolderSecret);
}

TEST(FolderMatch, Texts) {
  struct Case {
    std::string raw;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", ""},
      {"ReadMe", "readme"},
      {"ÄRGER", "ärger"},
      {std::string(128, 'a'), std::string(128, 'a')},
      {std::string(129, 'a'), std::nullopt},
      {"a\tb", std::nullopt},
      {"a/b", std::nullopt},
      {"\xff", std::nullopt},
      {"a\u0085", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(folder_match(c.raw), c.want) << c.raw;
}

TEST(SamePath, AfterLinksAndCleaning) {
  Home h;
  fs::create_symlink(h.home / "Projects", h.home / "p");
  std::string home = h.home.string();
  EXPECT_TRUE(same_path(home + "/Projects", home + "/p"));
  EXPECT_TRUE(same_path("a/b/", "a//b"));
  EXPECT_TRUE(same_path("/x/./y/../z", "/x/z"));
  EXPECT_FALSE(same_path("A", "a"));
}

}  // namespace
}  // namespace tolvo::folders
