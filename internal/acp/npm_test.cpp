#include "internal/acp/npm.hpp"

#include <gtest/gtest.h>

#include "lib/base/strings.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::acp {
namespace {

using namespace std::chrono_literals;

TEST(NpmEnv, HoldsBackCredentials) {
  struct Case {
    const char* entry;
    bool passes;
  } cases[] = {
      {"TOLVO_KEY=x", false},
      {"PELK_MOBILE_KEY=", false},
      {"GITHUB_TOKEN=x", false},
      {"GH_HOST=github.com", false},
      {"AWS_REGION=eu-west-1", false},
      {"SENTRY_DSN=x", false},
      {"MY_PASS=x", false},
      {"API_KEY=x", false},
      {"--Session_Cookie=x", false},
      {"npm_config_keyfile=/k", true},  // npm names escape the word test
      {"npm_config__authToken=x", false},
      {"NPM_TOKEN=x", false},
      {"npm_config__auth=x", false},
      {"DATABASE_URL= postgres://me:pw@db/x ", false},
      {"DATABASE_URL=postgres://db/x?u=a@b", true},
      {"PATH=/usr/bin", true},
      {"HOME=/home/me", true},
      {"LANG=C.UTF-8", true},
      {"SECRETIVE", false},  // no "=": all name
      {"PLAIN", true},
  };
  std::vector<std::string> env;
  for (const auto& c : cases) env.push_back(c.entry);
  env.push_back("npm_config_fund=true");
  auto got = npm_env(env);
  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.passes) want.push_back(c.entry);
  }
  want.insert(want.end(), {"npm_config_fund=true", "npm_config_update_notifier=false", "npm_config_fund=false",
                           "npm_config_audit=false"});
  EXPECT_EQ(got, want);
  EXPECT_EQ(env.size(), std::size(cases) + 1);  // the input stays as it was
}

TEST(NpmEnv, CacheFolder) {
  struct Case {
    std::optional<std::string> lower, upper, home;
    std::string want;
  } cases[] = {
      {"rel/cache", "/abs/upper", "/h", "/abs/upper"},
      {"/abs/lower", "/abs/upper", "/h", "/abs/lower"},
      {std::nullopt, std::nullopt, "/h", "/h/.npm"},
      {"", "rel", "/h", "/h/.npm"},
      {std::nullopt, std::nullopt, "", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto getenv = [&](std::string_view name) {
      const std::optional<std::string>& v = name == "npm_config_cache" ? c.lower
                                            : name == "NPM_CONFIG_CACHE" ? c.upper
                                            : name == "HOME"             ? c.home
                                                                         : std::nullopt;
      return v.value_or("");
    };
    EXPECT_EQ(npm_cache_dir(getenv), c.want);
  }
}

// A stand-in npm on PATH whose first argument picks what it does.
class FakeNpm : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_.add("npm", R"(case "$1" in
  ok) pwd; echo "$2" ;;
  env) env ;;
  quiet-fail) exit 3 ;;
  loud-fail) i=0; while [ $i -lt 500 ]; do echo "line $i of the npm error output"; i=$((i+1)); done >&2; exit 1 ;;
  hang) sleep 30 & echo $! > "$2"; echo "waiting" >&2; sleep 30 ;;
  linger) sleep 7 & exit 0 ;;
esac
)");
    env_ = proc::merge_env(proc::current_env(), {"PATH=" + bin_.path()});
  }
  Result<std::string> npm(std::vector<std::string> args, Context ctx = Context::background()) {
    return run_npm(ctx, tmp_.path(), args, env_);
  }
  testing::TempDir tmp_;
  testing::FakePrograms bin_;
  std::vector<std::string> env_;  // the bridge's environment
};

TEST_F(FakeNpm, OutputAndFolder) {
  auto got = npm({"ok", "1.2.3"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, tmp_.path().string() + "\n1.2.3\n");
}

TEST_F(FakeNpm, EnvironmentWithoutSecrets) {
  env_ = proc::merge_env(env_, {"TOLVO_KEY=bridge-secret", "GITHUB_TOKEN=gh-secret", "npm_config_fund=true"});
  auto got = npm({"env"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->find("secret"), std::string::npos) << *got;
  EXPECT_NE(got->find("npm_config_fund=false"), std::string::npos);
  EXPECT_EQ(got->find("npm_config_fund=true"), std::string::npos);
}

TEST_F(FakeNpm, FailuresCarryTheTailOfStandardError) {
  auto quiet = npm({"quiet-fail"});
  ASSERT_FALSE(quiet.has_value());
  EXPECT_EQ(quiet.error().message(), "acp: npm: exit status 3");

  auto loud = npm({"loud-fail"});
  ASSERT_FALSE(loud.has_value());
  const std::string& text = loud.error().message();
  std::string head = "acp: npm: exit status 1: ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  std::string tail = text.substr(head.size());
  EXPECT_LE(tail.size(), 400u);
  EXPECT_TRUE(tail.starts_with("line ")) << tail;
  EXPECT_TRUE(tail.ends_with("line 499 of the npm error output")) << tail;
  EXPECT_EQ(loud.error().cause()->message(), "acp: npm: exit status 1");
}

TEST_F(FakeNpm, DeadlineKillsTheGroup) {
  auto pid_file = tmp_.path() / "pid";
  auto begun = std::chrono::steady_clock::now();
  auto got = npm({"hang", pid_file.string()}, Context::background().with_timeout(300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 4s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "acp: npm: killed by signal 9: waiting");
  int left = std::stoi(testing::read_file(pid_file));
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(left); }, 2s));
}

TEST_F(FakeNpm, OutputHeldOpenAfterExitFails) {
  auto begun = std::chrono::steady_clock::now();
  auto got = npm({"linger"});
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 5s);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "acp: npm: its output stayed open after it ended");
}

TEST(Npm, MissingFromPath) {
  testing::TempDir tmp;
  auto got = run_npm(Context::background(), tmp.path(), {"view"}, {"PATH=" + tmp.path().string()});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "acp: npm: not found on PATH");
}

}  // namespace
}  // namespace tolvo::acp
