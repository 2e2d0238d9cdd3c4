#include "internal/folders/folders.hpp"

#include <filesystem>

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

}  // namespace
}  // namespace tolvo::folders
