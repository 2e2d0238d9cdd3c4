// The reach paths of a running bridge with the cloudflared stand-in on its PATH: the tunnel
// settings of /local/tunnel, the paths phones get, and the tunnel command.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "tests/fakecloudflared/fake_cloudflared.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kToken = "eyJhIjoiYWNjb3VudCIsInQiOiJ0dW5uZWwiLCJzIjoic2VjcmV0In0";
const std::string kOtherToken = "eyJhIjoiYWNjb3VudCIsInQiOiJ0dW5uZWwiLCJzIjoib3RoZXIifQ";

nlohmann::json json_of(const Result<net::ClientResponse>& r) {
  return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
}

class Tunnels : public ::testing::Test {
 protected:
  // A bridge whose PATH finds the stand-in first, with secrets in its environment that no
  // tunnel child may see.
  Result<std::unique_ptr<Bridge>> start(std::vector<std::string> args = {}, std::vector<std::string> env = {},
                                        bool wait = true) {
    env.push_back("PATH=" + cf.programs().path());
    // The pairing key of the data folder (made here), which the tunnel command needs.
    EXPECT_TRUE(pair::Keeper::load(dir.path(), ""));
    env.push_back("ANTHROPIC_API_KEY=sk-ant-not-for-tunnels");
    return Bridge::start({.args = std::move(args), .env = std::move(env), .wait_healthy = wait, .dir = dir.path()});
  }
  std::string phone_token() {
    auto keeper = pair::Keeper::load(dir.path(), "");
    EXPECT_TRUE(keeper);
    auto d = (*keeper)->device_store().add_device("Owner phone", "owner");
    EXPECT_TRUE(d);
    return d ? d->token : "";
  }
  nlohmann::json paths_as(const Bridge& b, const std::string& token) {
    net::Headers h;
    h.add("X-Pelk-Mobile", "1");
    h.add("Authorization", "Bearer " + token);
    auto r = b.get("/api/paths", h);
    EXPECT_TRUE(r && r->status == 200);
    return json_of(r);
  }

  TempDir dir{"tolvo-tunnels"};
  testing::FakeCloudflared cf;
};

TEST_F(Tunnels, LocalTunnelTurnsTheQuickTunnelOn) {
  cf.plan("banner calm-sea-42.trycloudflare.com\nhold\n");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  const Bridge& b = **started;
  const std::string token = phone_token();
  const std::string origin = "http://127.0.0.1:" + std::to_string(b.port() + 1);

  auto st = json_of(b.get("/local/tunnel", b.local_headers()));
  EXPECT_EQ(st["quick"], false);
  EXPECT_EQ(st["quickStatus"], "off");
  EXPECT_EQ(st["cloudflared"], true);
  EXPECT_EQ(st["origin"], origin);
  EXPECT_EQ(paths_as(b, token).dump(), "{}");

  auto on = b.call("POST", "/local/tunnel", R"({"quick":true})", b.local_headers());
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, 200) << on->body;
  EXPECT_EQ(json_of(on)["quick"], true);
  ASSERT_TRUE(testing::wait_until([&] { return paths_as(b, token).contains("quick"); }, 10s));
  EXPECT_EQ(paths_as(b, token).dump(), R"({"quick":"https://calm-sea-42.trycloudflare.com"})");
  st = json_of(b.get("/local/tunnel", b.local_headers()));
  EXPECT_EQ(st["quickStatus"], "up");
  EXPECT_EQ(st["quickURL"], "https://calm-sea-42.trycloudflare.com");
  EXPECT_EQ(cf.args(1), (std::vector<std::string>{"tunnel", "--url", origin, "--no-autoupdate"}));
  auto env = cf.env(1);
  EXPECT_EQ(env.count("ANTHROPIC_API_KEY"), 0u);
  EXPECT_EQ(env.count("TOLVO_DIR"), 0u);
  EXPECT_NE(b.out().find("msg=tunnel kind=quick result=starting"), std::string::npos) << b.out();

  auto off = b.call("POST", "/local/tunnel", R"({"quick":false})", b.local_headers());
  ASSERT_TRUE(off && off->status == 200);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(cf.pid(1)); }, 5s));
  EXPECT_EQ(paths_as(b, token).dump(), "{}");
}

TEST_F(Tunnels, TunnelSettingsAnswers) {
  cf.plan("err ERR Unauthorized: Invalid tunnel secret\nhold\n");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  const Bridge& b = **started;
  struct {
    const char* method;
    std::string body;
    int status;
    std::string error;     // the error code, "" for the status answer
    std::string hostname;  // the hostname the status then shows
    bool token;
  } cases[] = {
      {"POST", R"({"hostname":"","token":")" + kToken + R"("})", 400, "bad_hostname", "", false},
      {"POST", R"({"hostname":"mac.example.com"})", 400, "bad_token", "", false},
      {"POST", R"({"hostname":"mac.example.com","token":"too short"})", 400, "bad_token", "", false},
      {"POST", "[1]", 400, "bad_request", "", false},
      {"POST", R"({"quick":"yes"})", 400, "bad_request", "", false},
      {"POST", R"({"hostname":" Mac.Example.com ","token":")" + kToken + R"("})", 200, "", "mac.example.com", true},
      {"POST", R"({"token":")" + kOtherToken + R"("})", 200, "", "mac.example.com", true},
      {"POST", "{}", 200, "", "mac.example.com", true},
      {"POST", R"({"quick":false})", 200, "", "mac.example.com", true},
      {"POST", R"({"hostname":""})", 200, "", "", false},
      {"DELETE", "", 200, "", "", false},
  };
  for (const auto& c : cases) {
    auto r = b.call(c.method, "/local/tunnel", c.body, b.local_headers());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body << ": " << r->body;
    auto j = json_of(r);
    if (!c.error.empty()) {
      EXPECT_EQ(j["error"], c.error) << c.body;
      j = json_of(b.get("/local/tunnel", b.local_headers()));
    }
    EXPECT_EQ(j["hostname"], c.hostname) << c.body;
    EXPECT_EQ(j["token"], c.token) << c.body;
    EXPECT_EQ(r->body.find(kToken), std::string::npos);
  }
  auto bad = json_of(b.call("POST", "/local/tunnel", R"({"hostname":"x"})", b.local_headers()));
  EXPECT_EQ(bad["message"], "Enter the tunnel's public hostname, such as tunnel.example.com.");

  // Without the local key, or from a browser page of another site, the route is not there.
  auto plain = b.get("/local/tunnel");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->body, "404 page not found\n");
  net::Headers page = b.local_headers();
  page.add("Origin", "http://evil.example");
  auto other = b.call("POST", "/local/tunnel", R"({"quick":true})", page);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // The refused token of the started tunnel never shows in the log or the answers.
  EXPECT_EQ(b.out().find(kToken), std::string::npos);
  EXPECT_EQ(b.out().find(kOtherToken), std::string::npos);
  for (int n = 1; n <= cf.starts(); ++n) {
    for (const auto& a : cf.args(n)) EXPECT_EQ(a.find("eyJ"), std::string::npos);
  }
}

TEST_F(Tunnels, RemoteSwitchOffAnswersEmpty) {
  cf.plan("banner calm-sea-42.trycloudflare.com\nhold\n");
  testing::write_file(dir.path() / "remote.json", R"({"on":false})");
  testing::write_file(dir.path() / "tunnel.json", R"({"quick":true})");
  auto started = start();
  ASSERT_TRUE(started) << started.error().message();
  const Bridge& b = **started;
  const std::string token = phone_token();
  auto st = json_of(b.get("/local/tunnel", b.local_headers()));
  EXPECT_EQ(st["quickReason"], "Remote control is off. This Mac stays private.") << st.dump();
  EXPECT_EQ(st["tailscale"].dump(), "[]");
  EXPECT_EQ(paths_as(b, token).dump(), "{}");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(cf.starts(), 0);
}

TEST_F(Tunnels, TunnelCommandPrintsTheBlock) {
  cf.plan("banner first-light.trycloudflare.com\nhold\n");
  int port = free_port_pair();
  auto started = start({"tunnel", "--addr", "127.0.0.1:" + std::to_string(port)}, {"TOLVO_QUIET=0"});
  ASSERT_TRUE(started) << started.error().message();
  Bridge& b = **started;
  EXPECT_TRUE(b.wait_output(
      "Tunnel\nhttps://first-light.trycloudflare.com\nIt carries only the end-to-end channel. Paired phones find it "
      "on their own. The hostname changes every start.\n",
      10s))
      << b.out();
  // Not a saved setting: the tunnel command forces it.
  EXPECT_EQ(json_of(b.get("/local/tunnel", b.local_headers()))["quick"], false);
  b.signal(SIGTERM);
  auto exit = b.wait_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(testing::process_alive(cf.pid(1)));
}

TEST_F(Tunnels, TunnelCommandNeedsCloudflared) {
  std::filesystem::remove(cf.bin());
  int port = free_port_pair();
  auto started = start({"tunnel", "--addr", "127.0.0.1:" + std::to_string(port)}, {}, false);
  ASSERT_TRUE(started) << started.error().message();
  Bridge& b = **started;
  auto exit = b.wait_exit(30s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->code, 1);
  EXPECT_TRUE(b.wait_output("cloudflared is not installed. Install it with: brew install cloudflared\n")) << b.err();
}

}  // namespace
}  // namespace tolvo::test
