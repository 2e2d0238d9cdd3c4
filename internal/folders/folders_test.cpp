#include "internal/folders/folders.hpp"

#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "lib/testing/testing.hpp"

namespace tolvo::folders {
namespace {

namespace fs = std::filesystem;

TEST(Fold, CaseOrbitsAndFullFoldings) {
  EXPECT_EQ(fold_name("STRASSE"), fold_name("straße"));
  EXPECT_EQ(fold_name("K"), fold_name("\u212A"));  // Kelvin sign
  EXPECT_EQ(fold_name("\u017F"), "s");             // long s
  EXPECT_EQ(fold_name("\uFB03x"), "ffix");
  EXPECT_EQ(fold_name("Library/Mobile Documents"), "library/mobile documents");
}

TEST(Uploadable, HomeRules) {
  const std::string home = "/h";
  const Places p{home, "/h/Library/App/tolvo"};
  struct Case {
    std::string real;
    std::optional<Refusal> want;
  };
  const Case cases[] = {
      {"/h", std::nullopt},
      {"/tmp", kFolderOutside},
      {"/h/.ssh", kFolderSecret},
      {"/h/.config", kFolderSettings},
      {"/h/.config/gh", kFolderSecret},
      {"/h/Projects/x.pem", kFolderSecret},
      {"/h/Projects/app/.Git/hooks", kFolderSecret},
      {"/h/Projects/.venv", std::nullopt},
      {"/h/Library", kFolderLibrary},
      {"/h/Library/Caches", kFolderLibrary},
      {"/h/library/CloudStorage/Drive", std::nullopt},
      {"/h/Library/Keychains", kFolderSecret},
      {"/h/Library/App/tolvo/acp", kFolderSecret},
      {"/h/Projects/.env", kFolderSecret},
  };
  for (const auto& c : cases) EXPECT_EQ(uploadable(p, c.real), c.want) << c.real;
}

TEST(Redact, PathsSecretsAndLength) {
  EXPECT_EQ(redact_git("fatal: not found /Users/ann/secret/repo"), "fatal: not found [path]");
  EXPECT_EQ(redact_git("a\n\n  b"), "a b");
  EXPECT_EQ(redact_git(std::string(300, 'x')), std::string(200, 'x'));
  EXPECT_EQ(redact_git("push origin/main token=abc"), "push origin[path] token=REDACTED");
  EXPECT_EQ(redact_git(std::string(40, 'a')), "REDACTED");
}

// The rules against real folders: links are resolved before the check, and the disk's own
// spelling comes back.
TEST(AgentFolders, RulesTable) {
  testing::TempDir tmp("folders-test");
  const fs::path home = fs::canonical(tmp.path()) / "home";
  const fs::path data = home / "data";
  const fs::path outside = fs::canonical(tmp.path()) / "elsewhere";
  for (const auto& d : {home / "proj", home / ".ssh" / "keys", data / "acp", outside / ".aws" / "x", outside / "ok"}) {
    fs::create_directories(d);
  }
  testing::write_file(home / "file.txt", "x");
  fs::create_directory_symlink(outside / "ok", home / "link");
  const Places p{home.string(), data.string()};
  struct Case {
    std::string path;
    std::string code;  // "" allowed
    std::string folder;
  };
  const Case cases[] = {
      {"/", "folder_root", ""},
      {tmp.path().string(), "folder_root", ""},
      {"~", "folder_home", ""},
      {home.string(), "folder_home", ""},
      {"~/proj", "", (home / "proj").string()},
      {" ~/proj/../proj/ ", "", (home / "proj").string()},
      {"~/.ssh", "folder_secret", ""},
      {"~/.ssh/keys", "folder_secret", ""},
      {data.string(), "folder_secret", ""},
      {(data / "acp").string(), "folder_secret", ""},
      {(outside / ".aws" / "x").string(), "folder_secret", ""},
      {"~/link", "", (outside / "ok").string()},
      {"proj", "bad_request", ""},
      {"~/file.txt", "bad_request", ""},
      {"~/gone", "bad_request", ""},
  };
  for (const auto& c : cases) {
    auto a = acp_folder_allowed(p, c.path);
    EXPECT_EQ(a.refusal ? a.refusal->code : "", c.code) << c.path;
    if (c.code.empty()) {
      EXPECT_EQ(a.folder, c.folder) << c.path;
    }
  }
  // A folder holding the data folder, outside home, is refused too.
  auto holds = acp_folder_allowed(Places{home.string(), (outside / "ok" / "data").string()}, outside.string());
  ASSERT_TRUE(holds.refusal);
  EXPECT_EQ(holds.refusal->code, "folder_secret");

  auto gone = acp_run_folder(p, (home / "gone").string());
  ASSERT_TRUE(gone.refusal);
  EXPECT_EQ(gone.refusal->status, 409);
  EXPECT_EQ(gone.refusal->code, "no_folder");
  fs::create_directories(home / ".cfg");
  auto dot = acp_run_folder(p, (home / ".cfg").string());
  ASSERT_TRUE(dot.refusal);
  EXPECT_EQ(dot.refusal->code, "folder_settings");
  EXPECT_EQ(dot.refusal->text,
            "Agents do not work in this project's folder now. Agents never work in a folder of keys, logins, "
            "settings or an agent's own files.");
}

TEST(SecretPath, HiddenOrGuarded) {
  struct Case {
    std::string rel;
    bool want;
  };
  const Case cases[] = {
      {"a/.ssh/config", true},      {"keys/server.PEM", true}, {"x/id_rsa", true},  {".env", true},
      {"web/.env.local", true},     {".aws/.env", true},       {".npmrc", true},    {".claude/settings.local.json", true},
      {".env.example", false},      {"id_rsa.pub", false},     {"a/.ssh", false},   {"credentials.txt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(secret_path(c.rel), c.want) << c.rel;
}

TEST(Inside, ReviewPathsAndKinds) {
  for (std::string ok : {"a", "a/b.txt", "a b/*.c", ".env"}) EXPECT_TRUE(review_path(ok)) << ok;
  for (std::string bad : std::initializer_list<std::string>{"", "/a", "-a", "a//b", "a/./b", "a/", "a/../b", "..", std::string("a\0b", 3),
                          std::string(4097, 'x')})
    EXPECT_FALSE(review_path(bad)) << bad;
  struct Case {
    std::string path, kind;
  };
  const Case kinds[] = {
      {"photo.JPG", "image"}, {"notes.MD", "markdown"}, {"doc.mkd", "markdown"}, {"index.XHTML", "html"},
      {"paper.pdf", "pdf"},   {"Makefile", "text"},     {"README", "text"},      {".gitignore", "text"},
      {".env", "text"},       {".env.local", "text"},   {"src/setup.py", "text"}, {".bashrc", "other"},
      {"archive.tar.gz", "other"}, {"app.bin", "other"}, {"", "other"},         {"dir/", "text"},
  };
  for (const auto& c : kinds) EXPECT_EQ(file_kind(c.path), c.kind) << c.path;
}

// A thread folder recorded through a link, with links that point inside, at the folder itself,
// outside, at a key, and nowhere.
class InsideFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    real = fs::canonical(tmp.path()) / "real";
    root = fs::canonical(tmp.path()) / "recorded";
    fs::create_directories(real / "src");
    fs::create_directories(real / ".ssh");
    fs::create_directories(real / "sub");
    testing::write_file(real / "src/a.txt", "a");
    testing::write_file(real / ".ssh/id_rsa", "key");
    testing::write_file(real / ".env", "TOKEN=x");
    fs::create_directory_symlink(real, root);
    fs::create_directory_symlink("/etc", real / "out");
    fs::create_symlink(real / "src/a.txt", real / "link.txt");
    fs::create_symlink(".ssh/id_rsa", real / "notes.txt");
    fs::create_directory_symlink(real, real / "self");
    fs::create_symlink(real / "missing", real / "dangling");
    ASSERT_EQ(::mkfifo((real / "pipe").c_str(), 0600), 0);
  }
  testing::TempDir tmp{"folders-inside"};
  fs::path real, root;
};

TEST_F(InsideFolder, InsideRel) {
  struct Case {
    std::string p;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {(root / "src/a.txt").string(), "src/a.txt"},
      {(real / "src/a.txt").string(), "src/a.txt"},
      {"src/a.txt", "src/a.txt"},
      {"src/../src/old.txt", "src/old.txt"},  // deleted: its folder still decides
      {"gone/deeper/x", "gone/deeper/x"},
      {"src/.git/HEAD", std::nullopt},
      {"../x", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"out/passwd", std::nullopt},
      {"self", std::nullopt},
      {"self/src/a.txt", "self/src/a.txt"},  // through the link, still inside
      {root.string(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(inside_rel(root.string(), real.string(), c.p), c.want) << c.p;
}

TEST_F(InsideFolder, StatInside) {
  auto link = stat_inside(real.string(), "link.txt");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->rel, "src/a.txt");
  EXPECT_TRUE(S_ISREG(link->info.st_mode));
  for (std::string no : {"self", "out/passwd", "dangling", "nothing"})
    EXPECT_FALSE(stat_inside(real.string(), no)) << no;
}

TEST_F(InsideFolder, OpenInside) {
  auto ok = open_inside(root.string(), "link.txt");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->info.st_size, 1);
  EXPECT_TRUE(opened_inside(ok->file, real.string()));
  for (std::string outside : {"src", "pipe", "out/passwd", "notes.txt", ".env", "self"}) {
    auto o = open_inside(root.string(), outside);
    ASSERT_FALSE(o) << outside;
    EXPECT_TRUE(o.error().is(ErrOutside)) << outside << ": " << o.error().message();
  }
  auto gone = open_inside(root.string(), "src/old.txt");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().is(ErrOutside));
  EXPECT_NE(gone.error().message().find("no such file"), std::string::npos) << gone.error().message();
}

}  // namespace
}  // namespace tolvo::folders
