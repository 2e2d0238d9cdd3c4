// The manager against the cloudflared stand-in, with its loop's times shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/paths/paths.hpp"
#include "internal/secrets/secrets.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"
#include "tests/fakecloudflared/fake_cloudflared.hpp"

namespace tolvo::paths {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

const std::string kToken = "eyJhIjoiYWNjb3VudCIsInQiOiJ0dW5uZWwiLCJzIjoic2VjcmV0In0";
const std::string kOtherToken = "eyJhIjoiYWNjb3VudCIsInQiOiJ0dW5uZWwiLCJzIjoib3RoZXIifQ";

class Rig {
 public:
  Rig() {
    m.dir = dir.path().string();
    m.tokens = keys;
    m.listen = "0.0.0.0:8787";
    m.origin = "http://127.0.0.1:8788";
    m.look = [this]() -> Result<std::string> {
      if (!installed) return fail(tunnel::ErrNotInstalled);
      return cf.bin().string();
    };
    m.remote_on = [this] { return remote.load(); };
    m.log = log.logger();
    m.environ = proc::current_env();
    m.every = 20ms;
    m.pause = 100ms;
    m.refused_wait = 1500ms;
  }
  ~Rig() { stop(); }
  void start() {
    loop = std::thread([this] { m.run(ctx); });
  }
  void stop() {
    ctx.cancel();
    if (loop.joinable()) loop.join();
  }
  TunnelStatus status() { return m.status(Context::background()); }
  bool own_is(const std::string& s) {
    return wait_until([&] { return status().status == s; }, 5s);
  }
  bool quick_is(const std::string& s) {
    return wait_until([&] { return status().quick_status == s; }, 5s);
  }

  testing::TempDir dir{"tolvo-paths"};
  std::shared_ptr<secrets::FileKeys> keys = std::make_shared<secrets::FileKeys>(dir.path(), "tunnel-token.json");
  testing::FakeCloudflared cf;
  testing::LogFile log;
  std::atomic<bool> remote{true};
  bool installed = true;
  Manager m;
  Context ctx = Context::background().child();
  std::thread loop;
};

TEST(Manager, QuickTunnelBacksOffThenWaitsLong) {
  Rig rig;
  // Each gap also holds a stand-in's start, which slow builds stretch: the schedule stretches
  // with them, and so do the bounds.
  const long long k = testing::kSlowness;
  rig.m.pause = testing::slack(100ms);
  rig.m.refused_wait = testing::slack(1500ms);
  rig.cf.plan("err ERR failed to request quick Tunnel: 500\nexit 1\n");
  ASSERT_TRUE(rig.m.set_quick(true));
  rig.start();
  ASSERT_TRUE(wait_until([&] { return rig.cf.starts() >= 3; }, testing::slack(5s)));
  ASSERT_TRUE(rig.quick_is("refused"));
  auto s = rig.status();
  EXPECT_EQ(s.quick_reason, "cloudflared exited before it printed a tunnel URL: ERR failed to request quick Tunnel: 500");
  EXPECT_TRUE(s.quick);
  ASSERT_TRUE(wait_until([&] { return rig.cf.starts() >= 4; }, testing::slack(5s)));
  rig.stop();
  // Pauses of 2x and 4x the base, then the long wait.
  long long gaps[] = {rig.cf.started_ms(2) - rig.cf.started_ms(1), rig.cf.started_ms(3) - rig.cf.started_ms(2),
                      rig.cf.started_ms(4) - rig.cf.started_ms(3)};
  EXPECT_GE(gaps[0], 200 * k);
  EXPECT_LT(gaps[0], 1000 * k);
  EXPECT_GE(gaps[1], 400 * k);
  EXPECT_LT(gaps[1], 1300 * k);
  EXPECT_GE(gaps[2], 1500 * k);
  EXPECT_LT(gaps[2], 3000 * k);
  EXPECT_NE(rig.log.text().find("msg=tunnel kind=quick result=\"stopped before it came up\" fails=3"),
            std::string::npos)
      << rig.log.text();
}

TEST(Manager, QuickTunnelUpAndRestartedAfterItEnds) {
  Rig rig;
  rig.cf.plan("banner fair-wind.trycloudflare.com\nhold\nexit 0\n", 1);
  rig.cf.plan("banner next-one.trycloudflare.com\nhold\n", 2);
  std::vector<std::string> printed;
  std::mutex mu;
  rig.m.on_quick_url = [&](const std::string& u) {
    std::lock_guard lock(mu);
    printed.push_back(u);
  };
  rig.m.force_quick = true;  // not saved: the status says quick is false
  rig.start();
  ASSERT_TRUE(rig.quick_is("up"));
  auto s = rig.status();
  EXPECT_FALSE(s.quick);
  EXPECT_EQ(s.quick_url, "https://fair-wind.trycloudflare.com");
  EXPECT_EQ(s.quick_reason,
            "The tunnel has an address. Tolvo has not checked that a phone can connect, and cannot tell its callers "
            "apart.");
  EXPECT_EQ(rig.m.paths(Context::background()).json().dump(), R"({"quick":"https://fair-wind.trycloudflare.com"})");
  rig.cf.stop();
  ASSERT_TRUE(wait_until([&] { return rig.cf.starts() == 2; }, 5s));
  EXPECT_GE(rig.cf.started_ms(2) - rig.cf.started_ms(1), 100);
  ASSERT_TRUE(wait_until([&] { return rig.status().quick_url == "https://next-one.trycloudflare.com"; }, 5s));
  int pid = rig.cf.pid(2);
  rig.stop();
  // The loop returns only once the tunnel's child is gone.
  EXPECT_FALSE(testing::process_alive(pid));
  std::lock_guard lock(mu);
  EXPECT_EQ(printed, (std::vector<std::string>{"https://fair-wind.trycloudflare.com", "https://next-one.trycloudflare.com"}));
  EXPECT_EQ(rig.status().quick_status, "off");
}

// An idle loop does not search PATH on every pass; wanting a tunnel brings the search and
// the start at once.
TEST(Manager, SearchesForTheProgramOnlyForAWantedTunnel) {
  Rig rig;
  rig.cf.plan("banner quiet-lake.trycloudflare.com\nhold\n", 1);
  std::atomic<int> looks{0};
  rig.m.look = [&]() -> Result<std::string> {
    ++looks;
    return rig.cf.bin().string();
  };
  rig.start();
  std::this_thread::sleep_for(200ms);  // about ten passes
  EXPECT_EQ(looks.load(), 0);
  ASSERT_TRUE(rig.m.set_quick(true));
  ASSERT_TRUE(rig.quick_is("up"));
  EXPECT_EQ(rig.cf.starts(), 1);
  EXPECT_GE(looks.load(), 1);
}

TEST(Manager, OwnDomainTunnel) {
  Rig rig;
  rig.cf.plan("err INF Registered tunnel connection connIndex=0\nhold\n", 1);
  // The second start (after the settings changed) has its token refused.
  rig.cf.plan("err ERR Unauthorized: Invalid tunnel secret " + kOtherToken + "\nhold\n", 2);
  rig.cf.plan("err INF Registered tunnel connection connIndex=0\nhold\n", 3);
  ASSERT_TRUE(rig.m.set_own(" HTTPS://Mac.Example.com/ ", "cloudflared service install " + kToken));
  EXPECT_EQ(testing::read_file(rig.dir.path() / "tunnel.json"), R"({"hostname":"mac.example.com"})");
  EXPECT_EQ(*rig.keys->get(kTokenName), kToken);
  rig.start();
  ASSERT_TRUE(rig.own_is("up"));
  EXPECT_EQ(rig.m.paths(Context::background()).domain, "https://mac.example.com");
  EXPECT_EQ(rig.cf.env(1)["TUNNEL_TOKEN"], kToken);
  EXPECT_EQ(rig.cf.args(1),
            (std::vector<std::string>{"tunnel", "--no-autoupdate", "--url", "http://127.0.0.1:8788", "run"}));

  // The same hostname with a new token: the running tunnel is replaced.
  ASSERT_TRUE(rig.m.set_own("mac.example.com", kOtherToken));
  ASSERT_TRUE(wait_until([&] { return rig.cf.starts() == 2; }, 5s));
  ASSERT_TRUE(rig.own_is("refused"));
  EXPECT_EQ(rig.status().reason, "ERR Unauthorized: Invalid tunnel secret [token]");
  EXPECT_EQ(rig.m.paths(Context::background()).domain, "");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(rig.cf.starts(), 2) << "a refused token was tried again";

  // A new token starts again at once.
  ASSERT_TRUE(rig.m.set_own("mac.example.com", kToken));
  ASSERT_TRUE(wait_until([&] { return rig.cf.starts() == 3; }, 1s));
  ASSERT_TRUE(rig.own_is("up"));

  // Removing it ends the tunnel and forgets the token.
  ASSERT_TRUE(rig.m.remove_own());
  ASSERT_TRUE(rig.own_is("off"));
  EXPECT_FALSE(rig.keys->has(kTokenName));
  EXPECT_EQ(testing::read_file(rig.dir.path() / "tunnel.json"), "{}");
  EXPECT_TRUE(wait_until([&] { return !testing::process_alive(rig.cf.pid(3)); }, 5s));
  std::string logged = rig.log.text();
  EXPECT_EQ(logged.find(kToken), std::string::npos);
  EXPECT_EQ(logged.find(kOtherToken), std::string::npos);
}

TEST(Manager, WhyATunnelIsOff) {
  Rig rig;
  rig.cf.plan("hold\n");
  ASSERT_TRUE(rig.m.set_own("mac.example.com", kToken));
  ASSERT_TRUE(rig.m.set_quick(true));
  rig.remote = false;
  rig.start();
  const std::string remote_off = "Remote control is off. This Mac stays private.";
  ASSERT_TRUE(wait_until([&] { return rig.status().reason == remote_off; }, 5s));
  auto s = rig.status();
  EXPECT_EQ(s.status, "off");
  EXPECT_EQ(s.quick_status, "off");
  EXPECT_EQ(s.quick_reason, remote_off);
  EXPECT_EQ(rig.m.paths(Context::background()).json().dump(), "{}");
  EXPECT_EQ(s.json()["tailscale"].dump(), "[]");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.cf.starts(), 0);
  rig.stop();

  struct {
    bool installed;
    std::string origin;
    std::string reason;
  } cases[] = {
      {false, "http://127.0.0.1:8788", "cloudflared is not installed. Install it with: brew install cloudflared"},
      {false, "", "The tunnel port did not open. Restart Tolvo Companion."},
      {true, "", "The tunnel port did not open. Restart Tolvo Companion."},
  };
  for (const auto& c : cases) {
    Rig r;
    ASSERT_TRUE(r.m.set_own("mac.example.com", kToken));
    ASSERT_TRUE(r.m.set_quick(true));
    r.installed = c.installed;
    r.m.origin = c.origin;
    r.start();
    ASSERT_TRUE(wait_until([&] { return r.status().reason == c.reason; }, 5s)) << r.status().json().dump();
    EXPECT_EQ(r.status().quick_reason, c.reason);
    EXPECT_EQ(r.status().cloudflared, c.installed);
    EXPECT_EQ(r.cf.starts(), 0);
  }
}

// A secret store that says it holds the token but cannot give it.
class LostKeys : public secrets::Keys {
 public:
  Status erase(const std::string&) override { return {}; }
  Result<std::string> get(const std::string&) override { return fail(secrets::ErrNoKey); }
  bool has(const std::string&) override { return true; }
  Status set(const std::string&, const std::string&) override { return fail("accounts: the Keychain did not do it"); }
};

TEST(Manager, SettingsAndTheirRefusals) {
  Rig rig;
  struct {
    std::string hostname, token;
    const Error& err;
  } refused[] = {
      {"http://mac.example.com", kToken, ErrHostname},
      {"", kToken, ErrHostname},
      {"mac.example.com", "not a token", ErrToken},
      {"mac.example.com", "", ErrToken},  // none given and none stored
  };
  for (const auto& c : refused) {
    auto s = rig.m.set_own(c.hostname, c.token);
    ASSERT_FALSE(s) << c.hostname;
    EXPECT_TRUE(s.error().is(c.err)) << c.hostname << ": " << s.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(rig.dir.path() / "tunnel.json"));
  EXPECT_FALSE(rig.keys->has(kTokenName));

  ASSERT_TRUE(rig.m.set_own("mac.example.com", kToken));
  ASSERT_TRUE(rig.m.set_own("other.example.com", ""));  // the stored token stays
  ASSERT_TRUE(rig.m.set_quick(true));
  EXPECT_EQ(testing::read_file(rig.dir.path() / "tunnel.json"), R"({"hostname":"other.example.com","quick":true})");
  EXPECT_EQ(std::filesystem::status(rig.dir.path() / "tunnel.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(rig.dir.path() / "tunnel-token.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  auto st = rig.status();
  EXPECT_EQ(st.hostname, "other.example.com");
  EXPECT_TRUE(st.token);
  EXPECT_EQ(st.json().dump(),
            R"({"hostname":"other.example.com","token":true,"status":"off","reason":"","quick":true,)"
            R"("quickStatus":"off","quickURL":"","quickReason":"","tailscale":[],"origin":"http://127.0.0.1:8788",)"
            R"("cloudflared":true})");

  // A store that cannot keep the token.
  Manager lost;
  lost.dir = rig.dir.path().string();
  lost.tokens = std::make_shared<LostKeys>();
  auto kept = lost.set_own("mac.example.com", kToken);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(kept.error().is(ErrKeychain));
}

TEST(Manager, LoadsOnlyAGoodSettingsFile) {
  struct {
    std::string file;
    std::string hostname;
    bool quick;
  } cases[] = {
      {R"({"hostname":"Mac.Example.com","quick":true})", "mac.example.com", true},
      {R"({"quick":true})", "", true},
      {R"({"hostname":"bad_host.example.com","quick":true})", "", false},
      {R"({"hostname":7})", "", false},
      {"not json", "", false},
      {"[]", "", false},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "tunnel.json", c.file);
    Manager m;
    m.dir = dir.path().string();
    m.tokens = std::make_shared<secrets::FileKeys>(dir.path(), "tunnel-token.json");
    m.look = [] { return Result<std::string>(fail(tunnel::ErrNotInstalled)); };
    auto s = m.status(Context::background());
    EXPECT_EQ(s.hostname, c.hostname) << c.file;
    EXPECT_EQ(s.quick, c.quick) << c.file;
  }
}

TEST(Manager, TokenMissingFromTheStore) {
  Rig rig;
  testing::write_file(rig.dir.path() / "tunnel.json", R"({"hostname":"mac.example.com"})");
  rig.m.tokens = std::make_shared<LostKeys>();
  rig.start();
  ASSERT_TRUE(wait_until(
      [&] { return rig.status().reason == "The tunnel's token is not in the Keychain. Paste it again."; }, 5s));
  EXPECT_EQ(rig.status().status, "off");
  EXPECT_EQ(rig.cf.starts(), 0);
}

TEST(Manager, SaveFailureChangesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.m.set_quick(true));
  // The data folder becomes a file: the next save cannot work.
  rig.m.dir = (rig.dir.path() / "tunnel.json").string();
  auto s = rig.m.set_quick(false);
  EXPECT_FALSE(s);
  EXPECT_TRUE(rig.status().quick);
}

}  // namespace
}  // namespace tolvo::paths
