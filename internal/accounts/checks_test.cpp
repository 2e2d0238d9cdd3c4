#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/checks.hpp"
#include "internal/accounts/private.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

TEST(PrivateFiles, ReadLoginFileTakesOnlyPlainFilesOfAReadableSize) {
  TempDir tmp;
  const fs::path d = tmp.path();
  write_file(d / "max", std::string(kLoginFileMax, 'x'));
  write_file(d / "over", std::string(kLoginFileMax + 1, 'x'));
  write_file(d / "empty", "");
  fs::create_symlink(d / "max", d / "link");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_directory(d / "dir");

  auto max = read_login_file(d / "max");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->size(), kLoginFileMax);
  for (const char* bad : {"over", "empty", "link", "pipe", "dir"}) {
    auto got = read_login_file(d / bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), "accounts: not a login file") << bad;
  }
  EXPECT_TRUE(read_login_file(d / "missing").error().is(files::ErrNotExist));
}

TEST(PrivateFiles, CleanSecret) {
  struct Case {
    std::string in, out;
    bool ok;
  } cases[] = {
      {"token\n", "token", true},
      {"  two words ", "two words", true},
      {std::string(4096, 'a'), std::string(4096, 'a'), true},
      {std::string(4097, 'a'), "", false},
      {"   ", "", false},
      {"tab\tinside", "", false},
      {"c1\u0085inside", "", false},
  };
  for (const auto& c : cases) {
    auto [out, ok] = clean_secret(c.in);
    EXPECT_EQ(ok, c.ok) << c.in;
    if (ok) {
      EXPECT_EQ(out, c.out);
    }
  }
}

TEST(PrivateFiles, WritePrivateLeavesNoTemporary) {
  TempDir tmp;
  ASSERT_TRUE(write_private(tmp.path() / "f.json", "{}"));
  struct stat st;
  ASSERT_EQ(::stat((tmp.path() / "f.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::create_directory(tmp.path() / "taken");
  write_file(tmp.path() / "taken" / "x", "");
  EXPECT_FALSE(write_private(tmp.path() / "taken", "{}"));  // the rename over a folder fails
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"f.json", "taken"}));
}

TEST(Probes, DefaultsAskTheComputer) {
  TempDir tmp;
  const fs::path d = tmp.path();
  write_file(d / "file", "x");
  fs::create_directory(d / "dir");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  fs::create_symlink(d / "nowhere", d / "dangling");
  fs::create_symlink(d / "file", d / "link");
  Checks c;
  EXPECT_TRUE(c.has_file((d / "file").string()));
  EXPECT_TRUE(c.has_file((d / "link").string()));
  for (const char* no : {"dir", "pipe", "dangling", "missing"}) EXPECT_FALSE(c.has_file((d / no).string())) << no;

  // Off macOS the Keychain probe runs nothing.
  tolvo::testing::FakePrograms bin;
  bin.add("security", "touch " + (d / "ran").string() + "\n");
  bin.put_first();
  c.os_name = "linux";
  EXPECT_FALSE(c.has_item("Claude Code-credentials"));
  EXPECT_FALSE(fs::exists(d / "ran"));

  // The tool probe looks for the first word of the runtime's launch command.
  bin.add("npx", "exit 0\n");
  c.runtime.find = [](std::string_view agent) -> std::optional<std::vector<std::string>> {
    if (agent == "claude") return std::vector<std::string>{"npx", "-y", "pkg"};
    if (agent == "gemini") return std::vector<std::string>{"gemini-not-here", "--acp"};
    return std::nullopt;
  };
  EXPECT_TRUE(c.has_tool("claude"));
  EXPECT_FALSE(c.has_tool("gemini"));
  EXPECT_FALSE(c.has_tool("grok"));
  EXPECT_FALSE(Checks{}.has_tool("claude"));  // no runtime joined: nothing is known
}

TEST(Probes, HomesAndServices) {
  EXPECT_EQ(default_home("codex", "/u"), "/u/.codex");
  EXPECT_EQ(default_home("cursor", "/u"), "");
  EXPECT_EQ(default_home("other", "/u"), "");
  EXPECT_EQ(claude_service(""), "Claude Code-credentials");
  EXPECT_EQ(claude_service("/u/.claude-b"), "Claude Code-credentials-" + crypto::sha256_hex("/u/.claude-b").substr(0, 8));
  EXPECT_NE(claude_service("/u/.claude-b"), claude_service("/u/.claude-b/"));

  Checks mac{.os_name = "darwin", .user_home = "/u"};
  std::vector<std::string> asked;
  mac.keychain = [&](const std::string& s) {
    asked.push_back(s);
    return true;
  };
  EXPECT_TRUE(mac.signed_in("claude", "/u/.claude-b"));
  EXPECT_EQ(asked, std::vector<std::string>{claude_service("/u/.claude-b")});
  EXPECT_TRUE(mac.login_files("claude", "").empty());
  Checks linux_{.os_name = "linux", .user_home = "/u"};
  EXPECT_EQ(linux_.login_files("claude", ""), std::vector<std::string>{"/u/.claude/.credentials.json"});
  EXPECT_EQ(linux_.login_files("cursor", "/ignored"), std::vector<std::string>{"/u/.config/cursor/auth.json"});
  EXPECT_EQ(linux_.login_files("gemini", "/g"), std::vector<std::string>{"/g/.gemini/oauth_creds.json"});
}

TEST(Probes, AwsProfiles) {
  TempDir tmp;
  write_file(tmp.path() / ".aws" / "config",
             "[profile  work ]\nregion=x\n[default]\n[sso-session corp]\n[profile -bad]\n");
  write_file(tmp.path() / ".aws" / "credentials", "[work]\n[zed]\n");
  Checks c{.user_home = tmp.path().string()};
  EXPECT_EQ(c.aws_profiles(), (std::vector<std::string>{"default", "work", "zed"}));

  TempDir odd;
  fs::create_directories(odd.path() / ".aws" / "config");
  ASSERT_EQ(::mkfifo((odd.path() / ".aws" / "credentials").c_str(), 0600), 0);
  EXPECT_TRUE(Checks{.user_home = odd.path().string()}.aws_profiles().empty());
}

TEST(Own, CredentialsOfTheToolsOwn) {
  TempDir tmp;
  const std::string h = tmp.path().string();
  std::map<std::string, std::string> vars;
  auto checks = [&](std::string os_name = "linux") {
    Checks c{.os_name = os_name, .user_home = h};
    c.getenv = [&](const std::string& n) { return vars.count(n) ? vars[n] : std::string(); };
    c.keychain = [](const std::string&) { return false; };
    return c;
  };
  EXPECT_EQ(checks().own("other"), Own::Unknown);
  EXPECT_EQ(checks().own("codex"), Own::SignedOut);
  vars["OPENAI_API_KEY"] = "   ";
  EXPECT_EQ(checks().own("codex"), Own::SignedOut);
  vars["OPENAI_API_KEY"] = "0";
  EXPECT_EQ(checks().own("codex"), Own::SignedIn);
  vars.clear();

  vars["CLAUDE_CONFIG_DIR"] = "relative";
  EXPECT_EQ(checks().own("claude"), Own::Unknown);
  vars["CLAUDE_CONFIG_DIR"] = h + "/cfg";
  write_file(tmp.path() / "cfg" / ".credentials.json", "{}");
  EXPECT_EQ(checks().own("claude"), Own::SignedIn);
  vars.clear();

  vars["XDG_CONFIG_HOME"] = "x";
  EXPECT_EQ(checks().own("cursor"), Own::Unknown);
  EXPECT_EQ(checks().own("codex"), Own::SignedOut);
  vars.clear();
  write_file(tmp.path() / ".config" / "cursor" / "auth.json", "{}");
  EXPECT_EQ(checks().own("cursor"), Own::SignedIn);
  EXPECT_EQ(checks("darwin").own("cursor"), Own::Unknown);

  write_file(tmp.path() / ".claude" / "settings.json", "// uses myapiKeyHelperScript\n");
  EXPECT_EQ(checks().own("claude"), Own::Unknown);
  fs::remove(tmp.path() / ".claude" / "settings.json");
  write_file(tmp.path() / ".claude.json", std::string(9u << 20, ' '));  // too large counts as a mention
  EXPECT_EQ(checks().own("claude"), Own::Unknown);
}

TEST(Own, AWordAcrossTwoReadsIsFound) {
  TempDir tmp;
  std::string body(32768 - 3, ' ');
  body += "primaryApiKey";
  write_file(tmp.path() / "f", body);
  auto found = look_through((tmp.path() / "f").string(), {"primaryApiKey", "x"});
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  auto none = look_through((tmp.path() / "f").string(), {"absent"});
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(look_through((tmp.path() / "g").string(), {"x"}).error().is(files::ErrNotExist));
}

}  // namespace
}  // namespace tolvo::accounts
