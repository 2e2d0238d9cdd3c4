#include <gtest/gtest.h>

#include "internal/accounts/copy.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

struct MemKeys : secrets::Keys {
  std::map<std::string, std::string> m;
  Status erase(const std::string& n) override {
    m.erase(n);
    return {};
  }
  Result<std::string> get(const std::string& n) override {
    if (!m.count(n)) return fail(ErrNoKey);
    return m[n];
  }
  bool has(const std::string& n) override { return m.count(n) > 0; }
  Status set(const std::string& n, const std::string& v) override {
    m[n] = v;
    return {};
  }
};

struct CopyTest : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  std::shared_ptr<Store> store = Store::open(tmp.path() / "data", {.user_home = home.string(), .os_name = "linux"});
  std::shared_ptr<MemKeys> keys = std::make_shared<MemKeys>(), portable = std::make_shared<MemKeys>();
  Checks c{.os_name = "linux", .user_home = home.string()};
  CopyTest() {
    fs::create_directories(home);
    store->keys = keys;
    store->portable = portable;
  }
  std::string why(const Account& a) {
    auto b = store->bundle(a, c);
    if (b) return "packed";
    auto* r = as_refused(b.error());
    return r ? r->code + ": " + r->text : "other: " + b.error().message();
  }
};

TEST_F(CopyTest, WhatTravelsAndWhatIsRefused) {
  keys->m = {{"00000001", "sk"}, {"00000003", "bk"}};
  portable->m = {{"00000004", "tok"}};
  write_file(home / ".codex" / "auth.json", "{\"codex\":1}");
  struct Case {
    Account a;
    std::string want;
  } cases[] = {
      {{.id = "00000001", .provider = "claude", .kind = "apikey"}, "packed"},
      {{.id = "00000002", .provider = "claude", .kind = "apikey"},
       "missing_key: That account has no API key on this computer."},
      {{.id = "00000002", .provider = "claude", .kind = "token"}, "missing_key: That account has no token on this computer."},
      {{.id = "00000002", .provider = "claude", .kind = "bedrock", .bedrock = Bedrock{"us-east-1", "", "keys", ""}},
       "missing_key: That account has no AWS credentials on this computer."},
      {{.id = "00000003", .provider = "claude", .kind = "bedrock", .bedrock = Bedrock{"us-east-1", "", "profile", "p"}},
       "not_portable: An AWS profile stays on this Mac."},
      {{.id = "00000003", .provider = "claude", .kind = "bedrock"},
       "not_portable: This computer does not know how to copy that account."},
      {{.id = "00000004", .provider = "claude", .kind = "login"}, "packed"},
      {{.id = "00000005", .provider = "claude", .kind = "login"}, "needs_token: Make a token for other computers first."},
      {{.id = "00000006", .provider = "codex", .kind = "login"}, "packed"},
      {{.id = "00000006", .provider = "grok", .kind = "login"},
       "needs_login: Grok is not signed in to that account on this computer."},
      {{.id = "00000007", .provider = "cursor", .kind = "login"}, "needs_login: Cursor is not signed in on this computer."},
      {{.id = "00000008", .provider = "gemini", .kind = "login"},
       "needs_login: Gemini is not signed in to that account on this computer."},
      {{.id = "00000009", .provider = "zed", .kind = "login"},
       "not_portable: A zed sign-in is not copied. Sign in on the other computer, or copy an API key."},
  };
  for (const auto& cs : cases) EXPECT_EQ(why(cs.a), cs.want) << cs.a.provider << " " << cs.a.kind;

  auto claude = store->bundle({.id = "00000004", .provider = "claude", .label = "L", .kind = "login"}, c);
  ASSERT_TRUE(claude);
  EXPECT_EQ(to_json(*claude).dump(), R"({"provider":"claude","kind":"token","label":"L","payload":"dG9r"})");
  auto bedrock = store->bundle(
      {.id = "00000003", .provider = "claude", .kind = "bedrock", .bedrock = Bedrock{"us-east-1", "m", "apikey", "x"}}, c);
  ASSERT_TRUE(bedrock);
  EXPECT_EQ(bedrock->bedrock, (Bedrock{"us-east-1", "m", "apikey", ""}));
  auto codex = store->bundle({.id = "00000006", .provider = "codex", .kind = "login"}, c);
  ASSERT_TRUE(codex);
  EXPECT_EQ(codex->payload.value_or(""), "{\"codex\":1}");
  codex->clear();
  EXPECT_EQ(codex->payload.value_or("x"), "");
}

TEST_F(CopyTest, CodexLoginFilesThatAreNotPlainStayBehind) {
  fs::create_directories(home / "acct");
  Account a{.id = "0000000a", .provider = "codex", .kind = "login", .home = (home / "acct").string()};
  write_file(home / "real.json", "{}");
  fs::create_symlink(home / "real.json", home / "acct" / "auth.json");
  EXPECT_EQ(why(a), "needs_login: Codex is not signed in to that account on this computer.");
  fs::remove(home / "acct" / "auth.json");
  write_file(home / "acct" / "auth.json", std::string(65537, ' '));
  EXPECT_EQ(why(a), "needs_login: Codex is not signed in to that account on this computer.");
}

TEST_F(CopyTest, GeminiTravelsAsItsCleanedFiles) {
  const fs::path g = home / ".gemini";
  write_file(g / "oauth_creds.json", R"({"refresh_token":"r"})");
  write_file(g / "google_accounts.json", "{broken");
  write_file(g / "settings.json",
             R"({"theme":"x","selectedAuthType":"oauth-personal","security":{"auth":{"selectedType":"oauth-personal"}}})");
  auto b = store->bundle({.provider = "gemini", .label = "G", .kind = "login"}, c);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_FALSE(b->payload);
  EXPECT_EQ(b->files.size(), 2u);
  EXPECT_EQ(b->files["settings.json"], R"({"security":{"auth":{"selectedType":"oauth-personal"}}})");
  auto j = to_json(*b).dump();
  EXPECT_NE(j.find("\"payload\":null"), std::string::npos);
  EXPECT_LT(j.find("oauth_creds.json"), j.find("settings.json"));

  EXPECT_EQ(gemini_choice(R"({"selectedAuthType":"oauth-personal"})").first, R"({"selectedAuthType":"oauth-personal"})");
  EXPECT_FALSE(gemini_choice(R"({"selectedAuthType":"gemini-api-key"})").second);
  EXPECT_FALSE(gemini_choice("").second);
  EXPECT_FALSE(read_gemini("relative/.gemini"));
}

TEST(Bundle, ReadsBackWhatItWritesAndRefusesOtherShapes) {
  Bundle g{.provider = "gemini", .kind = "login", .label = "G", .files = {{"a.json", "{}"}, {"b", std::string("\0x", 2)}}};
  Bundle k{.provider = "claude", .kind = "bedrock", .label = "B", .payload = "key",
           .bedrock = Bedrock{.region = "us-east-1", .auth = "apikey"}};
  for (const Bundle& b : {g, k}) {
    Bundle back;
    ASSERT_TRUE(from_json(to_json(b), back)) << to_json(b).dump();
    EXPECT_EQ(to_json(back).dump(), to_json(b).dump());
  }
  for (const char* bad : {R"([])", R"({"provider":1})", R"({"payload":"not base64!"})", R"({"payload":7})",
                          R"({"files":[]})", R"({"files":{"a":"@@"}})", R"({"bedrock":"x"})"}) {
    Bundle b;
    EXPECT_FALSE(from_json(nlohmann::ordered_json::parse(bad), b)) << bad;
  }
  Bundle empty;
  EXPECT_TRUE(from_json(nlohmann::ordered_json::parse(R"({"payload":null,"files":null,"extra":1})"), empty));
  EXPECT_FALSE(empty.payload);
}

}  // namespace
}  // namespace tolvo::accounts
