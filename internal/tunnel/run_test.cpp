// The runs against the cloudflared stand-in: what the child is given, what is read from it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/tunnel/tunnel.hpp"
#include "lib/proc/proc.hpp"
#include "tests/fakecloudflared/fake_cloudflared.hpp"

namespace tolvo::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeCloudflared;

const std::string kToken = "eyJhIjoiYWNjb3VudCIsInQiOiJ0dW5uZWwiLCJzIjoic2VjcmV0In0";

// The bridge's environment holding its own secrets and provider settings, as a run is given it.
std::vector<std::string> with_secrets() {
  return proc::merge_env(proc::current_env(),
                         {"TOLVO_KEY=" + std::string(64, '7'), "ANTHROPIC_API_KEY=sk-ant-secret",
                          "TUNNEL_ORIGIN_CERT=/somewhere/cert.pem", "LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                          "https_proxy=http://proxy.internal:3128"});
}

// The child saw only the plain entries (the shell adds a few of its own).
void expect_plain_env(const std::map<std::string, std::string>& env, bool with_token) {
  for (const auto& [name, value] : env) {
    bool shell = name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_";
    bool plain = name == "PATH" || name == "HOME" || name == "USER" || name == "LANG" || name == "TMPDIR" ||
                 name.starts_with("LC_") || name.find("proxy") != std::string::npos ||
                 name.find("PROXY") != std::string::npos;
    bool token = with_token && name == "TUNNEL_TOKEN";
    EXPECT_TRUE(shell || plain || token) << name << " reached the child";
  }
  EXPECT_EQ(env.count("TOLVO_KEY"), 0u);
  EXPECT_EQ(env.count("ANTHROPIC_API_KEY"), 0u);
  EXPECT_EQ(env.count("TUNNEL_ORIGIN_CERT"), 0u);
  EXPECT_EQ(env.count("TUNNEL_TOKEN"), with_token ? 1u : 0u);
  EXPECT_EQ(env.count("PATH"), 1u);
  EXPECT_EQ(env.at("LANG"), "C.UTF-8");
  EXPECT_EQ(env.at("LC_ALL"), "C.UTF-8");
  EXPECT_EQ(env.at("https_proxy"), "http://proxy.internal:3128");
}

TEST(Run, QuickTunnelReportsItsFirstAddress) {
  const auto bridge = with_secrets();
  FakeCloudflared cf;
  cf.plan("banner first-words.trycloudflare.com\nbanner second.trycloudflare.com\nhold\nexit 0\n");
  State state;
  std::vector<std::string> urls;
  Status result;
  std::thread t([&] {
    result = run(Context::background(), cf.bin().string(), bridge, "8788", &state,
                 [&](const std::string& u) { urls.push_back(u); });
  });
  ASSERT_TRUE(testing::wait_until([&] { return !state.get().empty(); }, 5s));
  EXPECT_EQ(state.get(), "https://first-words.trycloudflare.com");
  cf.stop();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cloudflared exited");
  EXPECT_EQ(urls, std::vector<std::string>{"https://first-words.trycloudflare.com"});
  EXPECT_EQ(state.get(), "");
  EXPECT_EQ(cf.args(1), (std::vector<std::string>{"tunnel", "--url", "http://127.0.0.1:8788", "--no-autoupdate"}));
  expect_plain_env(cf.env(1), false);
}

TEST(Run, QuickTunnelEndsBeforeAnAddress) {
  const auto bridge = proc::current_env();
  FakeCloudflared cf;
  struct {
    std::string plan;
    std::string want;
  } cases[] = {
      {"err INF starting on trycloudflare.com\ncrlf ERR failed id " + std::string(32, 'c') +
           "\nerr   \nexit 1\n",
       "cloudflared exited before it printed a tunnel URL: ERR failed id REDACTED"},
      {"exit 3\n", "cloudflared exited before it printed a tunnel URL"},
      // A clean exit without an address is no failure of the child's.
      {"err INF bye\nexit 0\n", "cloudflared exited"},
      {"bad port", "bad listen port"},
  };
  for (const auto& c : cases) {
    cf.plan(c.plan);
    auto s =
        run(Context::background(), cf.bin().string(), bridge, c.plan == "bad port" ? "0" : "8788", nullptr, nullptr);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want) << c.plan;
  }
}

TEST(Run, CallerEndsTheRun) {
  const auto bridge = proc::current_env();
  FakeCloudflared cf;
  cf.plan("banner a.trycloudflare.com\nhold\n");
  Context ctx = Context::background().child();
  State state;
  Status result;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] { result = run(ctx, cf.bin().string(), bridge, "8788", &state, nullptr); });
  ASSERT_TRUE(testing::wait_until([&] { return !state.get().empty(); }, 5s));
  ctx.cancel();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is(ErrCanceled)) << result.error().message();
  EXPECT_EQ(state.get(), "");
}

TEST(Run, NamedTunnelFollowsItsConnections) {
  const auto bridge = with_secrets();
  FakeCloudflared cf;
  cf.plan(
      "err INF Starting tunnel tunnelID=" + std::string(36, 'a') +
      "\n"
      "crlf INF Registered tunnel connection connIndex=0 location=ams01\n"
      "err INF Registered tunnel connection connIndex=1 location=fra02\n"
      "long 1100000\n"
      "err ERR Unauthorized: a refusal after a connection came up counts for nothing\n"
      "err INF Unregistered tunnel connection connIndex=0\n"
      "hold\n"
      "err INF Unregistered tunnel connection connIndex=1\n"
      "hold\n"
      "exit 0\n");
  std::vector<bool> ups;
  std::mutex mu;
  Status result;
  std::thread t([&] {
    result = run_named(Context::background(), cf.bin().string(), bridge, "http://127.0.0.1:8788/", "  " + kToken + "\n",
                       [&](bool up) {
                         std::lock_guard lock(mu);
                         ups.push_back(up);
                       });
  });
  auto seen = [&] {
    std::lock_guard lock(mu);
    return ups;
  };
  ASSERT_TRUE(testing::wait_until([&] { return cf.starts() == 1 && !seen().empty(); }, 5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(seen(), std::vector<bool>{true});  // one connection of two went: still up
  cf.stop();
  ASSERT_TRUE(testing::wait_until([&] { return seen().size() == 2; }, 5s));
  EXPECT_EQ(seen(), (std::vector<bool>{true, false}));
  cf.stop();
  t.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "cloudflared exited");
  EXPECT_EQ(result.error().detail<Refused>(), nullptr);
  auto args = cf.args(1);
  EXPECT_EQ(args, (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:8788/", "run"}));
  auto env = cf.env(1);
  expect_plain_env(env, true);
  EXPECT_EQ(env["TUNNEL_TOKEN"], kToken);
}

TEST(Run, NamedTunnelRefusals) {
  const auto bridge = proc::current_env();
  FakeCloudflared cf;
  struct {
    std::string plan;
    bool token;
    std::string why;
  } cases[] = {
      // The provider refuses the token: the child is stopped at once (it would hold).
      {"err INF Starting tunnel\nerr ERR Unauthorized: token " + kToken + " rejected\nhold\n", true,
       "ERR Unauthorized: token [token] rejected"},
      {"err ERR Provided Tunnel token is not valid.\nhold\n", true, "ERR Provided Tunnel token is not valid."},
      // It ends without ever coming up: the last error line explains, else the last line.
      {"err ERR error=\"dial tcp: no route\"\nerr INF Retrying in 1s\nexit 1\n", false,
       "ERR error=\"dial tcp: no route\""},
      {"err INF Retrying in 1s\nexit 1\n", false, "INF Retrying in 1s"},
      {"exit 1\n", false, ""},
  };
  for (const auto& c : cases) {
    cf.plan(c.plan);
    auto start = std::chrono::steady_clock::now();
    auto s = run_named(Context::background(), cf.bin().string(), bridge, "http://127.0.0.1:8788", kToken, nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.plan;
    ASSERT_FALSE(s);
    const Refused* r = s.error().detail<Refused>();
    ASSERT_NE(r, nullptr) << s.error().message();
    EXPECT_EQ(r->token, c.token) << c.plan;
    EXPECT_EQ(r->why, c.why) << c.plan;
    EXPECT_EQ(s.error().message().find(kToken), std::string::npos);
  }
  for (int n = 1; n <= cf.starts(); ++n) {
    for (const auto& a : cf.args(n)) EXPECT_EQ(a.find(kToken), std::string::npos);
  }
}

TEST(Run, NamedTunnelChecksBeforeStarting) {
  const auto bridge = proc::current_env();
  FakeCloudflared cf;
  auto blank = run_named(Context::background(), cf.bin().string(), bridge, "http://127.0.0.1:8788", " \t\n", nullptr);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "no tunnel token");
  auto origin = run_named(Context::background(), cf.bin().string(), bridge, "http://localhost:8788", kToken, nullptr);
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().message(), "a tunnel's origin must be http://127.0.0.1 and a port");
  EXPECT_EQ(cf.starts(), 0);
  auto missing = run_named(Context::background(), (cf.dir() / "nope").string(), bridge, "http://127.0.0.1:8788", kToken,
                           nullptr);
  EXPECT_FALSE(missing);
}

TEST(Run, LookFindsTheProgramOnPath) {
  FakeCloudflared cf;
  testing::ScopedEnv env;
  env.set("PATH", cf.dir().string());
  ASSERT_TRUE(look());
  EXPECT_EQ(*look(), cf.bin().string());
  env.set("PATH", "/nonexistent");
  auto none = look();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNotInstalled));
}

}  // namespace
}  // namespace tolvo::tunnel
