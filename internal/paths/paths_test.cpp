// Hostnames, tokens, the settings file, Tailscale addresses and the texts phones dial.
#include <gtest/gtest.h>

#include "internal/paths/paths.hpp"
#include "lib/proc/proc.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::paths {
namespace {

using namespace std::chrono_literals;

Ip ip(const char* text) { return boost::asio::ip::make_address(text); }

TEST(Paths, CleanHostname) {
  const std::string label63(63, 'a');
  std::string too_long;
  while (too_long.size() < 250) too_long += "abcdefghi.";
  too_long += "coms";  // 254 bytes
  struct {
    std::string in;
    std::string want;  // "": refused
  } cases[] = {
      {"  HTTPS://Mac.Example.COM/ ", "mac.example.com"},
      {"mac.example.com.", "mac.example.com"},
      {"a-b.c1.example", "a-b.c1.example"},
      {label63 + ".example.com", label63 + ".example.com"},
      {"a" + label63 + ".example.com", ""},
      {"http://mac.example.com", ""},
      {"mac.example.com:443", ""},
      {"my_mac.example.com", ""},
      {"localhost", ""},
      {"10.0.0.1", ""},
      {"-mac.example.com", ""},
      {"mac..example.com", ""},
      {too_long, ""},
      {"", ""},
      {"https://", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_hostname(c.in).value_or(""), c.want) << c.in;
}

TEST(Paths, FindToken) {
  const std::string token(120, 'A');
  struct {
    std::string in;
    std::string want;  // "": none
  } cases[] = {
      {token, token},
      {"  " + token + "\n", token},
      {"cloudflared service install " + token, token},
      {"sudo cloudflared tunnel run --token " + token + " --protocol http2", token},
      {"eyJh+/=_-" + std::string(23, 'b'), "eyJh+/=_-" + std::string(23, 'b')},  // 32 bytes
      {std::string(31, 'a'), ""},
      {std::string(40, 'a') + ".b", ""},
      {std::string(4097, 'a'), ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(find_token(c.in).value_or(""), c.want) << c.in;
}

TEST(Paths, Reachable) {
  const std::vector<Ip> ips = {ip("100.101.102.103")};
  struct {
    const char* listen;
    std::vector<std::string> want;
  } cases[] = {
      {":8787", {"100.101.102.103:8787"}},
      {"0.0.0.0:8787", {"100.101.102.103:8787"}},
      {"[::]:8787", {"100.101.102.103:8787"}},
      {"100.101.102.103:8787", {"100.101.102.103:8787"}},
      {"127.0.0.1:8787", {}},
      {"localhost:8787", {}},
      {"0.0.0.0", {}},
      {"0.0.0.0:0", {}},
      {"0.0.0.0:65536", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(reachable(c.listen, ips), c.want) << c.listen;
  EXPECT_EQ(reachable("[::]:80", {ip("fd7a:115c:a1e0::1")}), std::vector<std::string>{"[fd7a:115c:a1e0::1]:80"});
}

const char* kRunning = R"({"BackendState":"Running","Self":{"TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::1","100.64.0.9","bogus"]}})";

TEST(Paths, TailscaleAddresses) {
  struct {
    std::vector<Ip> own;
    std::string status;
    std::vector<Ip> want;
    int runs;
  } cases[] = {
      // No interface in 100.64.0.0/10: the tool is not asked.
      {{ip("192.168.1.5"), ip("100.128.0.1")}, kRunning, {}, 0},
      {{ip("192.168.1.5"), ip("100.101.102.103"), ip("fd7a:115c:a1e0::1")}, kRunning, {ip("100.101.102.103")}, 1},
      {{ip("::ffff:100.101.102.103")}, kRunning, {ip("100.101.102.103")}, 1},
      {{ip("100.101.102.103")}, R"({"BackendState":"Stopped","Self":{"TailscaleIPs":["100.101.102.103"]}})", {}, 1},
      {{ip("100.101.102.103")}, R"({"BackendState":"Running"})", {}, 1},
      {{ip("100.101.102.103")}, "not json", {}, 1},
  };
  for (const auto& c : cases) {
    int runs = 0;
    Tailscale t;
    t.own = [&]() -> Result<std::vector<Ip>> { return c.own; };
    t.status = [&](const Context& ctx) -> Result<std::string> {
      ++runs;
      EXPECT_TRUE(ctx.deadline());
      return c.status;
    };
    EXPECT_EQ(t.addresses(Context::background()), c.want) << c.status;
    EXPECT_EQ(runs, c.runs) << c.status;
  }
}

TEST(Paths, TailscaleLookupsAreCached) {
  auto now = Clock::now();
  int runs = 0;
  bool failing = true;
  Tailscale t;
  t.clock = [&] { return now; };
  t.own = [] { return Result<std::vector<Ip>>(std::vector<Ip>{ip("100.101.102.103")}); };
  t.status = [&](const Context&) -> Result<std::string> {
    ++runs;
    if (failing) return fail("tailscale status: exit 1");
    return std::string(kRunning);
  };
  EXPECT_TRUE(t.addresses(Context::background()).empty());
  failing = false;
  now += 29s;
  EXPECT_TRUE(t.addresses(Context::background()).empty());  // the failure is kept too
  EXPECT_EQ(runs, 1);
  now += 1s;
  EXPECT_EQ(t.addresses(Context::background()).size(), 1u);
  EXPECT_EQ(runs, 2);
}

TEST(Paths, RunStatusWithTheTool) {
  testing::FakePrograms bin;
  bin.put_alone();
  auto none = run_status(Context::background(), proc::current_env());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "tailscale is not installed");

  bin.add("tailscale", "[ \"$*\" = 'status --json' ] || exit 9\nenv > \"$(dirname \"$0\")/env\"\nprintf '%s' '" +
                           std::string(kRunning) + "'\n");
  bin.put_first();
  const auto bridge = proc::merge_env(proc::current_env(), {"TOLVO_KEY=" + std::string(64, '1')});
  auto out = run_status(Context::background(), bridge);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, kRunning);
  EXPECT_EQ(testing::read_file(bin.dir() / "env").find("TOLVO_KEY"), std::string::npos);

  bin.add("tailscale", "head -c 8388609 /dev/zero\n");
  auto big = run_status(Context::background(), bridge);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "tailscale status is too long");
  bin.add("tailscale", "head -c 8388608 /dev/zero\n");
  auto fits = run_status(Context::background(), bridge);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 8388608u);
  bin.add("tailscale", "exit 1\n");
  EXPECT_FALSE(run_status(Context::background(), bridge));
}

}  // namespace
}  // namespace tolvo::paths
