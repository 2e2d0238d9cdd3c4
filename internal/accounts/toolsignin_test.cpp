#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/accounts/toolsignin.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::accounts {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvo::testing::read_file;
using tolvo::testing::TempDir;
using tolvo::testing::write_file;

// A login that prints a link and ends when the test says.
struct Login : SignInProc {
  Event done_;
  Status end_;
  std::function<void()> on_stop;
  const Event& done() const override { return done_; }
  Status err() const override { return done_.fired() ? end_ : fail("accounts: still running"); }
  void stop() override {
    if (!done_.fired()) {
      end_ = fail("killed");
      done_.fire();
    }
  }
  Status type(std::string_view) override { return {}; }
  void finish(Status s) {
    end_ = std::move(s);
    done_.fire();
  }
};

struct ToolTest : ::testing::Test {
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  std::shared_ptr<Store> store;
  std::shared_ptr<Login> login = std::make_shared<Login>();
  std::vector<std::string> env_seen;
  bool verified = true;
  ToolSignInConfig cfg;

  ToolTest() {
    fs::create_directories(home);
    store = Store::open(tmp.path() / "data", {.user_home = home.string(), .os_name = "linux"});
    cfg.store = store;
    cfg.checks = Checks{.os_name = "linux", .user_home = home.string()};
    cfg.find = [](const std::string& name) -> Result<std::string> { return "/bin/" + name; };
    cfg.verify = [this](const Context&, const Verify&) -> Status { return verified ? Status{} : fail("no"); };
    cfg.start = [this](const std::vector<std::string>&, const std::vector<std::string>& env,
                       SignInSink sink) -> Result<std::shared_ptr<SignInProc>> {
      env_seen = env;
      sink("Open https://claude.ai/login?x and then https://auth.openai.com/d one-time code ABCD-EFGH\n");
      sink("https://cursor.com/l https://accounts.google.com/o https://x.ai/d enter this code QWERTY-12 ok\n");
      return std::shared_ptr<SignInProc>(login);
    };
  }
  std::string fail_code(const Result<std::shared_ptr<ToolSignIn>>& r) {
    if (r) return "started";
    auto* f = as_tool_fail(r.error());
    return f ? f->code : "other: " + r.error().message();
  }
};

TEST_F(ToolTest, RefusalsBeforeAnythingRuns) {
  EXPECT_EQ(fail_code(start_tool_sign_in(Context::background(), cfg, "zed", "", {})), "no_sign_in");
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "signin-zed.lock"));

  ToolSignInConfig missing = cfg;
  missing.find = [](const std::string&) -> Result<std::string> { return fail("not found"); };
  auto r = start_tool_sign_in(Context::background(), missing, "claude", "", {});
  EXPECT_EQ(fail_code(r), "not_installed");
  EXPECT_EQ(r.error().message(),
            "Claude Code is not installed on this computer. Its threads run through npx, but signing in needs Claude "
            "Code itself. Install it, then try again.");

  // Cursor already signed in: refused, and the lock taken for the attempt is free again.
  write_file(home / ".config" / "cursor" / "auth.json", "{}");
  EXPECT_EQ(fail_code(start_tool_sign_in(Context::background(), cfg, "cursor", "", {})), "signed_in");
  auto lock = store->try_sign_in_lock("cursor");
  ASSERT_TRUE(lock && lock->has_value());
}

TEST_F(ToolTest, ASecondSignInOfTheToolIsBusyUntilTheFirstEnds) {
  auto first = start_tool_sign_in(Context::background(), cfg, "codex", "", {});
  ASSERT_TRUE(first) << first.error().message();
  auto st = (*first)->state();
  EXPECT_EQ(st.state, "show-link");
  EXPECT_EQ(st.url, "https://auth.openai.com/d");
  EXPECT_EQ(st.code, "ABCD-EFGH");
  EXPECT_TRUE(st.until.ends_with("Z"));
  EXPECT_EQ(st.lands, "own");

  pid_t pid = fork();
  if (pid == 0) {
    auto other = Store::open(tmp.path() / "data", {.user_home = home.string(), .os_name = "linux"});
    auto lock = other->try_sign_in_lock("codex");
    _exit(lock && !*lock ? 0 : 1);  // held by the first sign-in
  }
  int status;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(fail_code(start_tool_sign_in(Context::background(), cfg, "codex", "", {})), "busy");

  login->finish({});
  ASSERT_TRUE((*first)->ended().wait_for(5s));
  auto done = (*first)->state();
  EXPECT_EQ(done.state, "done");
  EXPECT_TRUE(done.url.empty() && done.until.empty());
  EXPECT_TRUE(store->try_sign_in_lock("codex").value().has_value());
}

TEST_F(ToolTest, ASignedInToolLandsInANewAccountThatDoneSettles) {
  write_file(home / ".claude" / ".credentials.json", "{}");
  std::optional<ToolState> reported;
  auto t = start_tool_sign_in(Context::background(), cfg, "claude", "  ", [&](const ToolState& s) { reported = s; });
  ASSERT_TRUE(t) << t.error().message();
  auto st = (*t)->state();
  EXPECT_EQ(st.state, "waiting-for-code");
  EXPECT_EQ(st.lands, "account");
  EXPECT_EQ(st.label, "Claude");
  auto pending = store->all();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].pending);
  EXPECT_NE(std::find(env_seen.begin(), env_seen.end(), "CLAUDE_CONFIG_DIR=" + pending[0].home), env_seen.end());

  login->finish({});
  ASSERT_TRUE((*t)->ended().wait_for(5s));
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->state, "done");
  EXPECT_EQ(reported->account_id, pending[0].id);
  ASSERT_TRUE(store->get(pending[0].id));
  EXPECT_EQ(store->chain(), std::vector<std::string>{pending[0].id});
}

TEST_F(ToolTest, AFailedAccountSignInDropsItsAccount) {
  write_file(home / ".codex" / "auth.json", "{}");
  auto t = start_tool_sign_in(Context::background(), cfg, "codex", "Work", {});
  ASSERT_TRUE(t);
  const std::string made = store->all().at(0).home;
  login->finish(fail("exit 1"));
  ASSERT_TRUE((*t)->ended().wait_for(5s));
  auto st = (*t)->state();
  EXPECT_EQ(st.state, "failed");
  EXPECT_EQ(st.message, "Codex did not finish signing in. Try again.");
  EXPECT_EQ(st.label, "Work");
  EXPECT_TRUE(store->all().empty());
  EXPECT_FALSE(fs::exists(made));
}

TEST_F(ToolTest, CancellingTheToolsOwnSignInRemovesOnlyFilesItCreated) {
  write_file(home / ".grok" / "keep.json", "{}");
  verified = false;
  auto t = start_tool_sign_in(Context::background(), cfg, "grok", "", {});
  ASSERT_TRUE(t) << t.error().message();
  write_file(home / ".grok" / "auth.json", "{\"half\":1}");  // what the tool wrote before it was stopped
  (*t)->cancel();
  auto st = (*t)->state();
  EXPECT_EQ(st.state, "canceled");
  EXPECT_EQ(st.message, "The sign-in was stopped.");
  EXPECT_FALSE(fs::exists(home / ".grok" / "auth.json"));
  EXPECT_TRUE(fs::exists(home / ".grok" / "keep.json"));
}

TEST_F(ToolTest, StartFailuresSayWhy) {
  ToolSignInConfig broken = cfg;
  broken.start = [](const std::vector<std::string>&, const std::vector<std::string>&,
                    SignInSink) -> Result<std::shared_ptr<SignInProc>> { return fail("no pty"); };
  auto r = start_tool_sign_in(Context::background(), broken, "gemini", "", {});
  EXPECT_EQ(fail_code(r), "no_link");
  EXPECT_EQ(r.error().message(), "Gemini did not start its sign-in on this computer.");
}

TEST(Tools, FindCliAndTheToolsList) {
  TempDir tmp;
  const std::string h = tmp.path().string();
  FindFn none = [](const std::string&) -> Result<std::string> { return fail("not found"); };
  tolvo::testing::write_script(tmp.path() / ".npm-global" / "bin" / "codex", "exit 0\n");
  write_file(tmp.path() / ".local" / "bin" / "grok", "not executable");
  fs::create_directories(tmp.path() / ".local" / "bin" / "gemini");
  EXPECT_EQ(find_cli("codex", none, h).value_or(""), (tmp.path() / ".npm-global" / "bin" / "codex").string());
  EXPECT_FALSE(find_cli("grok", none, h));
  EXPECT_FALSE(find_cli("gemini", none, h));
  EXPECT_FALSE(find_cli("bin/codex", none, h));

  write_file(tmp.path() / ".config" / "cursor" / "auth.json", "{}");
  Checks c{.os_name = "linux", .user_home = h};
  auto rows = tools(c, [&](const std::string& n) { return find_cli(n, none, h); }, true);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(to_json(rows[1]).dump(), R"({"tool":"codex","installed":true,"headless":true,"signedIn":false,"lands":"own"})");
  EXPECT_EQ(rows[2].note,
            "Grok is not installed on this computer, so it cannot sign in here. Install it from the companion on the "
            "Mac that added this computer: Other computers → Install agents…");
  EXPECT_TRUE(rows[3].signed_in);
}

TEST(Tools, GeminiChoiceIsKeptOnlyWhereNoneIsSet) {
  TempDir tmp;
  const fs::path f = tmp.path() / ".gemini";
  fs::create_directories(f);
  keep_gemini_choice(f);
  EXPECT_EQ(read_file(f / "settings.json"), "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": "
                                             "\"oauth-personal\"\n    }\n  }\n}\n");
  for (const std::string& kept : std::vector<std::string>{R"({"selectedAuthType":"api"})",
                                                           R"({"security":{"auth":{"selectedType":"x"}}})", "[1]"}) {
    write_file(f / "settings.json", kept);
    keep_gemini_choice(f);
    EXPECT_EQ(read_file(f / "settings.json"), kept);
  }
  write_file(f / "settings.json", R"({"theme":"dark","security":7})");
  keep_gemini_choice(f);
  EXPECT_EQ(nlohmann::ordered_json::parse(read_file(f / "settings.json")).dump(),
            R"({"theme":"dark","security":{"auth":{"selectedType":"oauth-personal"}}})");
}

}  // namespace
}  // namespace tolvo::accounts
