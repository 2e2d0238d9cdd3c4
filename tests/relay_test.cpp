// The relay link of a real `tolvo serve`, against the relay stand-in and the phone stand-in:
// hello and phone list, a phone's sealed calls served by the bridge's handler, a revoked
// phone's channel closed, and a phone joining by invite over its join channel.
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
    start();
  }
  void start() {
    auto b = Bridge::start(
        {.env = {"TOLVO_RELAY_ORIGIN=" + relay.origin(), "TOLVO_RELAY_FALLBACK=http://127.0.0.1:1"}, .dir = dir.path()});
    EXPECT_TRUE(b) << (b ? "" : b.error().message());
    if (b) bridge = std::move(*b);
  }
  // Ends the bridge as a stop would, starts it again on the same data folder, and waits for its
  // new relay link.
  void restart() {
    bridge->signal(SIGTERM);
    EXPECT_TRUE(bridge->wait_exit(testing::slack(30s)));
    bridge.reset();
    int links = relay.mac_connections();
    start();
    EXPECT_TRUE(testing::wait_until([&] { return relay.mac_connections() > links && relay.mac_connected(); },
                                    testing::slack(10s)));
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

  PhoneLink(Linked& l, const std::string& token) : PhoneLink(l.relay.phone_url(crypto::sha256_hex(token)), l.phone) {}
  PhoneLink(const std::string& url, fakephone::Phone& p) : phone(p) {
    auto w = net::dial(url, Context::background().with_timeout(5s));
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
  // The join handshake, under the invite's pre-shared key.
  bool join(const std::string& mac_pub, const std::string& psk) {
    if (!ws->send_binary(phone.join_hello())) return false;
    auto reply = read();
    return reply && phone.finish(mac_pub, *reply, psk);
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

// A channel's calls reach the bridge's handler as the channel's own: the request log tells
// them so, an open stream holds none of the channel's other calls, and a cancel ends it.
TEST(RelayLink, ChannelCallsAreServedAsTheChannels) {
  Linked l;
  ASSERT_TRUE(l.bridge);
  ASSERT_TRUE(testing::wait_until([&] { return l.relay.mac_connected(); }, testing::slack(10s)));
  PhoneLink p(l, kTokenA);
  ASSERT_TRUE(p.ws);
  ASSERT_TRUE(p.shake(l.mac_pub()));
  const std::map<std::string, std::string> auth{{"authorization", "Bearer " + kTokenA}, {"x-pelk-mobile", "1"}};
  ASSERT_TRUE(p.ws->send_binary(p.phone.seal(fakephone::Phone::request(1, "GET", "/api/stream", auth))));
  auto health = p.call(fakephone::Phone::request(2, "GET", "/healthz"));
  EXPECT_EQ(health.status, 200);
  EXPECT_TRUE(health.ended);
  auto push = p.call(fakephone::Phone::request(3, "POST", "/api/push", auth, "{}"));
  EXPECT_NE(push.status, 0);
  EXPECT_TRUE(push.ended);
  ASSERT_TRUE(p.ws->send_binary(p.phone.seal({{"t", "cancel"}, {"id", 1}})));

  auto line_of = [&](std::string_view what) -> std::string {
    auto text = files::read(l.dir.path() / "requests.log");
    if (!text) return "";
    for (auto at = text->find(what); at != std::string::npos; at = text->find(what, at + 1)) {
      auto from = text->rfind('\n', at);
      from = from == std::string::npos ? 0 : from + 1;
      return text->substr(from, text->find('\n', at) - from);
    }
    return "";
  };
  ASSERT_TRUE(testing::wait_until([&] { return !line_of("GET /api/stream 200").empty(); }, testing::slack(5s)))
      << "the cancelled stream did not end";
  EXPECT_NE(line_of("GET /api/stream 200").find("via=channel"), std::string::npos) << line_of("GET /api/stream");
  EXPECT_NE(line_of("POST /api/push ").find("via=channel"), std::string::npos) << line_of("/api/push");

  // A stream still open at the end does not hold the bridge's stop.
  ASSERT_TRUE(p.ws->send_binary(p.phone.seal(fakephone::Phone::request(4, "GET", "/api/stream", auth))));
  EXPECT_TRUE(p.call(fakephone::Phone::request(5, "GET", "/healthz")).ended);
  auto start = std::chrono::steady_clock::now();
  l.bridge->signal(SIGTERM);
  EXPECT_TRUE(l.bridge->wait_exit(testing::slack(30s)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, testing::slack(10s));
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

// An invite as the phone reads it from the link's fragment ("v1." and the id, secret and Mac key
// in unpadded URL-safe base64): its hash at the relay and its pre-shared key.
struct InviteLink {
  std::string id;  // 16 hex digits, as the routes name it
  std::string hash, psk;
};

std::string url_b64(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  return fakephone::unb64(text).value_or("");
}

InviteLink read_invite(const nlohmann::json& made) {
  std::string link = made.value("link", "");
  auto at = link.find("#v1.");
  if (at == std::string::npos) return {};
  std::vector<std::string> parts;
  for (std::string rest = link.substr(at + 4);;) {
    auto dot = rest.find('.');
    parts.push_back(url_b64(rest.substr(0, dot)));
    if (dot == std::string::npos) break;
    rest = rest.substr(dot + 1);
  }
  if (parts.size() != 3) return {};
  return {made.value("id", ""), crypto::sha256_hex(parts[0]), e2e_phone::invite_psk(parts[1], parts[0])};
}

nlohmann::json json_of(std::string_view body) { return nlohmann::json::parse(body, nullptr, false); }

// A phone that asks again after it was let in keeps the device it was given; only an approved
// join whose token no running bridge holds (it restarted in between) is let in afresh, once.
TEST(RelayLink, JoinAnswerIsHandedOutOnce) {
  enum class Restart { Never, BeforeTheLook, AfterTheAnswer };
  struct Case {
    const char* what;
    const char* kind;
    Restart restart;
  };
  const Case cases[] = {
      {"a QR invite, let in by its ask", "qr", Restart::Never},
      {"a QR invite, the bridge restarted after the answer", "qr", Restart::AfterTheAnswer},
      {"a link invite approved, the bridge restarted before the phone looked", "link", Restart::BeforeTheLook},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Linked l;
    ASSERT_TRUE(l.bridge);
    ASSERT_TRUE(l.relay.next_text("sync"));
    auto made = l.bridge->call("POST", "/local/invite", nlohmann::json{{"name", "Kim"}, {"kind", c.kind}}.dump(),
                               l.bridge->local_headers());
    ASSERT_TRUE(made);
    ASSERT_EQ(made->status, 200) << made->body;
    InviteLink inv = read_invite(json_of(made->body));
    ASSERT_FALSE(inv.psk.empty()) << made->body;
    // The link opens on the relay the bridge links to, not on the built-in origin.
    EXPECT_TRUE(json_of(made->body).value("link", "").starts_with(l.relay.origin() + "/join#v1.")) << made->body;

    fakephone::Phone kim(std::string(32, '\x33'));
    int64_t n = 0;
    auto opened = [&](PhoneLink& p) { return p.ws && p.join(l.mac_pub(), inv.psk); };
    auto join_call = [&](PhoneLink& p, const char* method) {
      std::map<std::string, std::string> h{{"content-type", "application/json"}};
      return p.call(fakephone::Phone::request(++n, method, "/api/join", h,
                                              std::string(method) == "POST" ? R"({"platform":"ios"})" : ""));
    };
    auto kims = [&] {
      auto rows = json_of(files::read(l.dir.path() / "devices.json").value_or("[]"));
      std::vector<std::string> ids;
      for (const auto& d : rows) {
        if (d.value("name", "") == "Kim") ids.push_back(d.value("id", ""));
      }
      return ids;
    };

    auto join = std::make_unique<PhoneLink>(l.relay.phone_url(inv.hash, true), kim);
    ASSERT_TRUE(opened(*join));
    auto asked = join_call(*join, "POST");
    ASSERT_EQ(asked.status, 200) << asked.body;
    std::string key;
    if (std::string(c.kind) == "link") {
      ASSERT_EQ(json_of(asked.body)["status"], "waiting");
      auto joins = l.bridge->call("GET", "/local/joins", {}, l.bridge->local_headers());
      ASSERT_TRUE(joins);
      auto row = json_of(joins->body)["joins"][0];
      auto ok = l.bridge->call("POST", "/local/joins/" + inv.id + "/approve",
                               nlohmann::json{{"code", row["code"]}, {"fp", row["fp"]}}.dump(), l.bridge->local_headers());
      ASSERT_TRUE(ok);
      ASSERT_EQ(ok->status, 204) << ok->body;
      auto approved_as = kims();
      ASSERT_EQ(approved_as.size(), 1u);
      l.restart();
      ASSERT_TRUE(l.bridge);
      join = std::make_unique<PhoneLink>(l.relay.phone_url(inv.hash, true), kim);
      ASSERT_TRUE(opened(*join));
      auto look = join_call(*join, "GET");
      ASSERT_EQ(look.status, 200) << look.body;
      ASSERT_EQ(json_of(look.body)["status"], "approved") << look.body;
      key = json_of(look.body)["key"];
      // The device made at the approval, whose token nobody got, gave way to this one.
      auto now_as = kims();
      ASSERT_EQ(now_as.size(), 1u);
      EXPECT_NE(now_as[0], approved_as[0]);
      EXPECT_EQ(json_of(look.body)["id"], now_as[0]);
    } else {
      auto j = json_of(asked.body);
      ASSERT_EQ(j["status"], "approved") << asked.body;
      key = j["key"];
      if (c.restart == Restart::AfterTheAnswer) {
        l.restart();
        ASSERT_TRUE(l.bridge);
        join = std::make_unique<PhoneLink>(l.relay.phone_url(inv.hash, true), kim);
        ASSERT_TRUE(opened(*join));
      }
    }
    std::string first = kims().at(0);

    for (const char* method : {"POST", "GET", "POST"}) {
      SCOPED_TRACE(method);
      auto again = join_call(*join, method);
      EXPECT_EQ(again.status, 409) << again.body;
      EXPECT_EQ(json_of(again.body)["error"], "invite_used");
    }
    EXPECT_EQ(kims(), std::vector<std::string>{first});

    // The token the phone keeps still opens its own channel and is let in there.
    PhoneLink own(l.relay.phone_url(crypto::sha256_hex(key)), kim);
    ASSERT_TRUE(own.ws);
    ASSERT_TRUE(own.shake(l.mac_pub()));
    auto me = own.call(fakephone::Phone::request(++n, "GET", "/api/me",
                                                 {{"authorization", "Bearer " + key}, {"x-pelk-mobile", "1"}}));
    EXPECT_EQ(me.status, 200) << me.body;
  }
}

}  // namespace
}  // namespace tolvo::test
