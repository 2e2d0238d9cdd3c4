#include <gtest/gtest.h>

#include <sys/stat.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/cursor.hpp"
#include "internal/accounts/keys.hpp"
#include "internal/secrets/secrets_testing.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using secrets::FileKeys;
using secrets::Security;
using secrets::testing::FakeSecurity;
using tolvo::testing::read_file;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Choice, FilesOffMacOsAndTheSecurityCommandWithoutATeam) {
  TempDir tmp;
  auto api = std::dynamic_pointer_cast<FileKeys>(for_os("linux", tmp.path()));
  auto portable = std::dynamic_pointer_cast<FileKeys>(portable_for_os("linux", tmp.path()));
  auto tunnel = std::dynamic_pointer_cast<FileKeys>(tunnel_token_for_os("linux", tmp.path()));
  ASSERT_TRUE(api && portable && tunnel);
  EXPECT_EQ(api->path(), tmp.path() / "api-keys.json");
  EXPECT_EQ(portable->path(), tmp.path() / "portable-tokens.json");
  EXPECT_EQ(tunnel->path(), tmp.path() / "tunnel-token.json");

  // This computer's keychain stand-in has no team, so macOS keeps the keys through `security`.
  auto mac_api = std::dynamic_pointer_cast<Security>(for_os("darwin", tmp.path()));
  auto mac_portable = std::dynamic_pointer_cast<Security>(portable_for_os("darwin", tmp.path()));
  auto mac_tunnel = std::dynamic_pointer_cast<Security>(tunnel_token_for_os("darwin", tmp.path()));
  ASSERT_TRUE(mac_api && mac_portable && mac_tunnel);
  EXPECT_EQ(mac_api->service_name(), "pelk.api-key");
  EXPECT_EQ(mac_portable->service_name(), "pelk.portable-token");
  EXPECT_EQ(mac_portable->label_text(), "Tolvo Companion: token for other computers");
  EXPECT_EQ(mac_tunnel->service_name(), "tolvo.tunnel-token.security");
}

TEST(Cursor, WritingTheAuthFileKeepsItsOtherMembers) {
  TempDir tmp;
  const fs::path path = tmp.path() / "home" / ".config" / "cursor" / "auth.json";
  CursorFile file(path);
  EXPECT_FALSE(file.has());
  ASSERT_TRUE(file.write({"a1", "r1"}));
  EXPECT_EQ(mode_of(tmp.path() / "home" / ".config"), 0700u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  write_file(path, R"({"apiKey":"k","accessToken":"old","bedrockCredentials":{"x":1},"future":[1]})");
  EXPECT_TRUE(file.has());
  ASSERT_TRUE(file.write({"a2", "r2"}));
  auto j = nlohmann::ordered_json::parse(read_file(path));
  EXPECT_EQ(j.dump(), R"({"apiKey":"k","accessToken":"a2","bedrockCredentials":{"x":1},"future":[1],"refreshToken":"r2"})");
  auto t = file.read();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->access, "a2");

  write_file(path, R"({"apiKey":"k"})");
  EXPECT_TRUE(file.has());
  EXPECT_TRUE(file.read().error().is(ErrNoKey));
}

TEST(Cursor, KeychainWritePutsBothItemsBackWhenOneFails) {
  FakeSecurity fake;
  CursorKeychain kc;
  kc.run = fake.runner();
  fake.items[{"cursor-access-token", "cursor-user"}] = "old-access";
  fake.refuse_add.insert("cursor-refresh-token");
  auto r = kc.write({"new-access", "new-refresh"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "accounts: the Keychain did not keep Cursor's sign-in");
  EXPECT_EQ((fake.items[{"cursor-access-token", "cursor-user"}]), "old-access");
  EXPECT_FALSE(fake.items.count({"cursor-refresh-token", "cursor-user"}));
  EXPECT_TRUE(kc.has());
  EXPECT_TRUE(kc.read().error().is(ErrNoKey));
}

TEST(Cursor, TokensFromACopy) {
  auto [t, ok] = cursor_tokens(R"({"accessToken":"  a ","refreshToken":"r\n"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.access, "a");
  EXPECT_EQ(t.refresh, "r");
  for (const std::string& bad : std::vector<std::string>{R"({"accessToken":" ","refreshToken":"r"})",
                                R"({"accessToken":"a\u0007","refreshToken":"r"})",
                                R"({"accessToken":")" + std::string(4097, 'a') + R"(","refreshToken":"r"})", "[]"})
    EXPECT_FALSE(cursor_tokens(bad).second) << bad;
}

}  // namespace
}  // namespace tolvo::accounts
