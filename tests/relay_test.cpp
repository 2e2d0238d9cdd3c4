// The relay link of a real `tolvo serve`, against the relay stand-in and the phone stand-in:
// hello and phone list, a phone's sealed calls replayed on the loopback port, and a revoked
// phone's channel closed.
#include <csignal>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/net/websocket.hpp"
#include "tests/fakephone/fakephone.hpp"
#include "tests/fakerelay/fakerelay.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kTokenA(64, 'a');
const std::string kTokenB(64, 'b');
const std::string kPhonePriv(32, '\x22');

nlohmann::json device(const std::string& id, const std::string& token, const std::string& e2e) {
  nlohmann::json d{{"id", id}, {"name", "Phone " + id}, {"role", "owner"},
                   {"keyHash", crypto::sha256_hex(token)}, {"created", "2026-01-01T00:00:00Z"}};
  if (!e2e.empty()) d["e2e"] = e2e;
  return d;
}

struct Linked {
  TempDir dir{"tolvo-relay"};
  fakerelay::FakeRelay relay;
  fakephone::Phone phone{kPhonePriv};
  std::unique_ptr<Bridge> bridge;

  Linked() {
    write_devices(nlohmann::json::array({device("a", kTokenA, phone.pub_b64()), device("b", kTokenB, "")}));
    auto b = Bridge::start(
        {.env = {"TOLVO_RELAY_ORIGIN=" + relay.origin(), "TOLVO_RELAY_FALLBACK=http://127.0.0.1:1"}, .dir = dir.path()});
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    if (b) bridge = std::move(*b);
  }
  void write_devices(const nlohmann::json& rows) {
    ASSERT_TRUE(files::write_atomic(dir.path() / "devices.json", rows.dump(2) + "\n"));
  }
  // The Mac's public key, from the key file it made.
  std::string mac_pub() {
    auto text = files::read(dir.path() / "e2e.json");
    EXPECT_TRUE(text);
    auto j = nlohmann::json::parse(*text);
    std::string priv = *crypto::base64_decode(j.at("private").get<std::string>());
    return e2e_phone::public_of(priv);
  }
};

// A phone's WebSocket through the relay stand-in.
struct PhoneLink {
  std::unique_ptr<net::WebSocket> ws;
  fakephone::Phone& phone;

  PhoneLink(Linked& l, const std::string& token) : phone(l.phone) {
    auto w = net::dial(l.relay.phone_url(crypto::sha256_hex(token)), Context::background().with_timeout(5s));
    EXPECT_TRUE(w) << (w ? "" : w.error().message());
    if (w) ws = std::move(*w);
  }
  std::optional<std::string> read() {
    auto m = ws->read(Context::background().with_timeout(5s));
    if (!m) return std::nullopt;
    return m->data;
  }
  bool shake(const std::string& mac_pub) {
    if (!ws->send_binary(phone.hello())) return false;
    auto reply = read();
    return reply && phone.finish(mac_pub, *reply);
  }
  fakephone::Answer call(const nlohmann::json& req) {
    EXPECT_TRUE(ws->send_binary(phone.seal(req)));
    std::map<int64_t, fakephone::Answer> answers;
    while (auto f = read()) {
      auto j = phone.open(*f);
      if (!j) break;
      if (fakephone::Phone::take(*j, answers)) break;
    }
    return answers[req.value("id", int64_t{0})];
  }
};

TEST(RelayLink, HelloListAndSealedCalls) {
  Linked l;
  ASSERT_TRUE(l.bridge);
  auto hello = l.relay.next_text("hello");
  ASSERT_TRUE(hello);
  auto h = nlohmann::json::parse(*hello);
  EXPECT_EQ(h["caps"], nlohmann::json({"stream"}));
  EXPECT_EQ(h["version"], "0.21.0");
  EXPECT_EQ(h["computerId"].get<std::string>().size(), 64u);
  EXPECT_EQ(h["account"].get<std::string>().size(), 64u);
  auto sync = l.relay.next_text("sync");
  ASSERT_TRUE(sync);
  EXPECT_EQ(nlohmann::json::parse(*sync)["hashes"],
            nlohmann::json({crypto::sha256_hex(kTokenA), crypto::sha256_hex(kTokenB)}));
  EXPECT_TRUE(l.relay.violations().empty());
  ASSERT_TRUE(l.relay.send_text("{\"t\":\"ping\"}"));
  EXPECT_EQ(l.relay.next_text("pong"), "{\"t\":\"pong\"}");
  // The secret goes in the hello only: never to the log.
  EXPECT_EQ(l.bridge->out().find(h["secret"].get<std::string>()), std::string::npos);

  PhoneLink p(l, kTokenA);
  ASSERT_TRUE(p.ws);
  ASSERT_TRUE(p.shake(l.mac_pub()));
  auto health = p.call(fakephone::Phone::request(1, "GET", "/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.ended);

  // The API sees the channel's key hash: the phone's own token passes the channel check, another
  // device's token over this channel does not.
  auto own = p.call(fakephone::Phone::request(2, "GET", "/api/push",
                                              {{"authorization", "Bearer " + kTokenA}, {"x-pelk-mobile", "1"}}));
  EXPECT_NE(own.status, 401) << own.body;
  auto other = p.call(fakephone::Phone::request(3, "GET", "/api/push",
                                                {{"authorization", "Bearer " + kTokenB}, {"x-pelk-mobile", "1"}}));
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(nlohmann::json::parse(other.body)["error"], "channel_key");

  // A device without an enrolled key gets no reply: its channel is closed.
  PhoneLink unenrolled(l, kTokenB);
  ASSERT_TRUE(unenrolled.ws);
  ASSERT_TRUE(unenrolled.ws->send_binary(unenrolled.phone.hello()));
  EXPECT_FALSE(unenrolled.read());
  EXPECT_TRUE(l.bridge->wait_output("channel=\"phone not enrolled\""));

  // A new name ends the session; the next hello, at once, says it.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(files::write_atomic(l.dir.path() / "name.json", "{\"name\":\"Study\"}"));
  auto again = l.relay.next_text("hello");
  ASSERT_TRUE(again);
  EXPECT_EQ(nlohmann::json::parse(*again)["name"], "Study");
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::slack(4s));
  EXPECT_EQ(l.relay.mac_connections(), 2);
}

TEST(RelayLink, RevokedPhoneLosesItsChannel) {
  Linked l;
  ASSERT_TRUE(l.bridge);
  ASSERT_TRUE(l.relay.next_text("sync"));
  PhoneLink p(l, kTokenA);
  ASSERT_TRUE(p.ws);
  ASSERT_TRUE(p.shake(l.mac_pub()));
  ASSERT_EQ(p.call(fakephone::Phone::request(1, "GET", "/healthz")).status, 200);
  auto start = std::chrono::steady_clock::now();
  l.write_devices(nlohmann::json::array({device("b", kTokenB, "")}));
  auto m = p.ws->read(Context::background().with_timeout(testing::slack(5s)));
  EXPECT_FALSE(m);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::slack(2500ms));

  // The link ends with the bridge, with a normal close, well within the shutdown's time.
  start = std::chrono::steady_clock::now();
  l.bridge->signal(SIGTERM);
  EXPECT_TRUE(l.bridge->wait_exit(testing::slack(10s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::slack(4s));
  EXPECT_TRUE(testing::wait_until([&] { return !l.relay.mac_connected(); }, testing::slack(2s)));
}

TEST(RelayLink, RefusalsAndOrigins) {
  {
    SCOPED_TRACE("a full group waits, then the link comes back");
    Linked l;
    ASSERT_TRUE(l.bridge);
    ASSERT_TRUE(l.relay.next_text("sync"));
    ASSERT_TRUE(l.relay.close_mac(1008, "group full"));
    EXPECT_TRUE(l.bridge->wait_output("result=full"));
  }
  struct Case {
    const char* what;
    bool tls;
    bool trust;
    bool through_fallback;
    bool connects;
  };
  const Case cases[] = {
      {"wss with the test CA trusted", true, true, false, true},
      {"wss with an untrusted certificate", true, false, false, false},
      {"the fallback when the first cannot be reached", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakerelay::FakeRelay relay({.tls = c.tls});
    TempDir dir{"tolvo-relay"};
    std::vector<std::string> env;
    if (c.through_fallback) {
      env = {"TOLVO_RELAY_ORIGIN=http://127.0.0.1:" + std::to_string(free_port_pair()),
             "TOLVO_RELAY_FALLBACK=" + relay.origin()};
    } else {
      env = {"TOLVO_RELAY_ORIGIN=" + relay.origin(), "TOLVO_RELAY_FALLBACK=http://127.0.0.1:1"};
    }
    if (c.trust) env.push_back("SSL_CERT_FILE=" + relay.ca_file().string());
    auto b = Bridge::start({.env = env, .dir = dir.path()});
    ASSERT_TRUE(b) << (b ? "" : b.error().message());
    EXPECT_EQ(relay.next_text("hello", c.connects ? 5s : 2s).has_value(), c.connects);
    if (c.through_fallback) {
      EXPECT_TRUE((*b)->wait_output("result=\"fallback address\""));
    }
    if (!c.connects) {
      EXPECT_TRUE((*b)->wait_output("result=retry"));
    }
  }
}

}  // namespace
}  // namespace tolvo::test
