#include <gtest/gtest.h>

#include "internal/accounts/verify.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

TEST(Verify, StatusSaysPerProvider) {
  const Status ok{}, bad = fail("exit 1");
  struct Case {
    std::string provider, out;
    bool exited_ok, want;
  } cases[] = {
      {"codex", "\x1b[32m\rLogged in using ChatGPT\n", true, true},
      {"codex", "  Logged in using an API key", true, true},
      {"codex", "Logged in using ChatGPT", false, false},
      {"codex", "Not Logged in using anything", true, false},
      {"claude", "banner\n{\"loggedIn\":true,\"authMethod\":\"none\"}", true, false},
      {"claude", "banner\n{\"loggedIn\":true,\"authMethod\":\"oauth\"}", true, true},
      {"claude", "{\"loggedIn\":true}", true, true},
      {"claude", "{\"loggedIn\":true}", false, false},
      {"claude", "{\"loggedIn\":true} {\"loggedIn\":true}", true, false},
      {"cursor", "{\"isAuthenticated\":true}", false, true},
      {"cursor", "isAuthenticated true", true, false},
      {"gemini", "{\"isAuthenticated\":true}", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(status_says(c.provider, c.out, c.exited_ok ? ok : bad), c.want) << c.provider << " " << c.out;
}

TEST(Verify, TheStatusCommandRunsUnderTheAccountsHome) {
  std::vector<std::string> argv, env;
  Verify v{.provider = "codex",
           .home = "/acct",
           .cmd = "/bin/codex",
           .environ = {"PATH=/bin", "OPENAI_API_KEY=sk", "TERM=xterm", "CODEX_HOME=/other", "TOLVO_KEY=k"},
           .checks = {.runtime = {.bridge_secrets = {"TOLVO_KEY"}}}};
  v.run = [&](const Context&, const std::vector<std::string>& a, const std::vector<std::string>& e) {
    argv = a;
    env = e;
    return StatusOutput{"Logged in using ChatGPT\n", {}};
  };
  EXPECT_TRUE(v.check(Context::background()));
  EXPECT_EQ(argv, (std::vector<std::string>{"/bin/codex", "login", "status"}));
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "CODEX_HOME=/acct", "NO_COLOR=1", "TERM=dumb"}));

  bool ran = false;
  Verify empty{.provider = "claude", .run = [&](const Context&, const std::vector<std::string>&,
                                                const std::vector<std::string>&) {
                 ran = true;
                 return StatusOutput{};
               }};
  EXPECT_TRUE(empty.check(Context::background()).error().is(ErrNotSignedIn));
  EXPECT_FALSE(ran);
  Verify zed{.provider = "zed", .cmd = "/bin/zed"};
  EXPECT_TRUE(zed.check(Context::background()).error().is(ErrNotSignedIn));
}

TEST(Verify, LoginFilesOfGrokAndGemini) {
  TempDir tmp;
  const std::string h = tmp.path().string();
  Checks c{.os_name = "linux", .user_home = h};
  Verify grok{.provider = "grok", .checks = c};
  Verify gemini{.provider = "gemini", .checks = c};
  EXPECT_FALSE(grok.check(Context::background()));
  write_file(tmp.path() / ".grok" / "auth.json", "{not json");
  EXPECT_FALSE(grok.check(Context::background()));
  write_file(tmp.path() / "real.json", "{}");
  fs::remove(tmp.path() / ".grok" / "auth.json");
  fs::create_symlink(tmp.path() / "real.json", tmp.path() / ".grok" / "auth.json");
  EXPECT_FALSE(grok.check(Context::background()));
  fs::remove(tmp.path() / ".grok" / "auth.json");
  write_file(tmp.path() / ".grok" / "auth.json", "{\"k\":1}");
  EXPECT_TRUE(grok.check(Context::background()));

  for (const char* bad : {R"({"refresh_token":""})", R"({"refresh_token":7})", "nope"}) {
    write_file(tmp.path() / ".gemini" / "oauth_creds.json", bad);
    EXPECT_FALSE(gemini.check(Context::background())) << bad;
  }
  write_file(tmp.path() / ".gemini" / "oauth_creds.json", R"({"refresh_token":"r"})");
  EXPECT_TRUE(gemini.check(Context::background()));
}

TEST(Verify, RunStatusKeepsBothStreamsAndCapsThem) {
  TempDir tmp;
  auto script = tmp.path() / "status";
  tolvo::testing::write_script(script, "echo out; echo err >&2; head -c 100000 /dev/zero | tr '\\0' x; exit 3\n");
  auto r = run_status(Context::background(), {script.string()}, {"PATH=/usr/bin:/bin"});
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.out.size(), 65536u);
  EXPECT_NE(r.out.find("out\n"), std::string::npos);
  EXPECT_NE(r.out.find("err\n"), std::string::npos);
  EXPECT_FALSE(run_status(Context::background(), {}, {}).err);
}

}  // namespace
}  // namespace tolvo::accounts
