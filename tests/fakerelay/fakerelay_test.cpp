// The relay stand-in against the bridge's WebSocket client: the wire both speak, TLS trust and
// refusals, and phone channels.
#include "tests/fakerelay/fakerelay.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/net/websocket.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::fakerelay {
namespace {

using net::WebSocket;
using nlohmann::json;

std::unique_ptr<WebSocket> must_dial(const std::string& url) {
  auto ws = net::dial(url, Context::background());
  EXPECT_TRUE(ws) << url << ": " << (ws ? "" : ws.error().message());
  return ws ? std::move(*ws) : nullptr;
}

TEST(FakeRelay, RecordsTheMacsFramesAndInjectsFrames) {
  FakeRelay relay;
  auto ws = must_dial(relay.mac_url());
  ASSERT_TRUE(ws);
  ASSERT_TRUE(relay.wait_mac());
  ASSERT_TRUE(ws->send_text(R"({"t":"hello","computerId":"c1"})"));
  ASSERT_TRUE(ws->send_binary(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x07Q1", 11)));
  ASSERT_TRUE(ws->send_text(R"({"t":"pong"})"));
  auto hello = relay.next_text("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(json::parse(*hello)["computerId"], "c1");
  auto bin = relay.next_frame();
  ASSERT_TRUE(bin);
  EXPECT_FALSE(bin->text);
  EXPECT_EQ(bin->data.size(), 11u);
  EXPECT_TRUE(relay.next_text("pong"));
  EXPECT_EQ(relay.frames().size(), 3u);
  EXPECT_TRUE(relay.violations().empty());  // the client sends the handshake's fields only

  ASSERT_TRUE(relay.send_text(R"({"t":"ping"})"));
  ASSERT_TRUE(relay.send_binary("\x01zz"));
  auto a = ws->read(Context::background().with_timeout(std::chrono::seconds(5)));
  auto b = ws->read(Context::background().with_timeout(std::chrono::seconds(5)));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->data, R"({"t":"ping"})");
  EXPECT_EQ(b->kind, WebSocket::Kind::Binary);
  EXPECT_EQ(b->data, "\x01zz");
}

TEST(FakeRelay, ClosesWithTheCodeAndReasonItIsGiven) {
  struct Case {
    uint16_t code;
    const char* reason;
    bool at_upgrade;
  } cases[] = {{1008, "bad hello", false}, {1008, "group full", false}, {1013, "try again later", false},
               {1008, "bad hello", true}};
  FakeRelay relay;
  for (const auto& tc : cases) {
    if (tc.at_upgrade) relay.refuse_next(tc.code, tc.reason);
    auto ws = must_dial(relay.mac_url());
    ASSERT_TRUE(ws);
    if (!tc.at_upgrade) {
      ASSERT_TRUE(relay.wait_mac());
      ASSERT_TRUE(relay.close_mac(tc.code, tc.reason));
    }
    auto m = ws->read(Context::background().with_timeout(std::chrono::seconds(5)));
    ASSERT_FALSE(m) << tc.reason;
    EXPECT_TRUE(m.error().is(net::ErrWsClosed)) << m.error().message();
    EXPECT_EQ(ws->close_code(), tc.code) << tc.reason;
    EXPECT_EQ(ws->close_reason(), tc.reason);
  }
  EXPECT_EQ(relay.mac_connections(), 4);
}

TEST(FakeRelay, RecordsUpgradesThatOfferMore) {
  FakeRelay relay;
  int fd = testing::connect_loopback(relay.port());
  ASSERT_GE(fd, 0);
  std::string req =
      "GET /mac HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Extensions: permessage-deflate\r\nUser-Agent: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  ASSERT_TRUE(testing::wait_until([&] { return relay.violations().size() == 3; }, std::chrono::seconds(5)));
  auto v = relay.violations();
  EXPECT_EQ(v[0], "Sec-WebSocket-Protocol: chat");
  EXPECT_EQ(v[1], "Sec-WebSocket-Extensions: permessage-deflate");
  ::close(fd);
}

TEST(FakeRelay, WssIsTrustedOnlyThroughTheTestCa) {
  FakeRelay good({.tls = true});
  FakeRelay other({.tls = true});
  FakeRelay misnamed({.tls = true, .cert_names = {"relay.example"}});
  testing::TempDir empty_dir;
  struct Case {
    const char* name;
    std::string url;
    std::filesystem::path ca;
    bool ok;
  } cases[] = {
      {"trusted", good.mac_url(), good.ca_file(), true},
      {"by name", "wss://localhost:" + std::to_string(good.port()) + "/mac", good.ca_file(), true},
      {"another CA", good.mac_url(), other.ca_file(), false},
      {"another name", misnamed.mac_url(), misnamed.ca_file(), false},
  };
  for (const auto& tc : cases) {
    testing::ScopedEnv env;
    env.set("SSL_CERT_FILE", tc.ca.string());
    env.set("SSL_CERT_DIR", empty_dir.path().string());
    auto ws = net::dial(tc.url, Context::background());
    EXPECT_EQ(bool(ws), tc.ok) << tc.name << ": " << (ws ? "" : ws.error().message());
    if (!ws) {
      EXPECT_NE(ws.error().message().find("tls"), std::string::npos) << ws.error().message();
    }
  }
  EXPECT_EQ(good.mac_connections(), 2);
  EXPECT_EQ(other.mac_connections() + misnamed.mac_connections(), 0);
}

// Roots shared by several dials are read by the first one that gets past the lookup and kept:
// later changes of the trust files do not reach them, while a dial without them reads anew.
TEST(FakeRelay, SharedRootsAreReadOnceAtTheFirstHandshake) {
  FakeRelay good({.tls = true});
  FakeRelay other({.tls = true});
  testing::TempDir empty_dir;
  testing::ScopedEnv env;
  env.set("SSL_CERT_DIR", empty_dir.path().string());
  auto roots = std::make_shared<net::TlsRoots>();
  auto shared = [&](const std::string& url) { return net::dial(url, Context::background(), {.tls = roots}); };

  env.set("SSL_CERT_FILE", good.ca_file().string());
  auto first = shared(good.mac_url());
  EXPECT_TRUE(first) << first.error().message();
  env.set("SSL_CERT_FILE", other.ca_file().string());
  auto again = shared(good.mac_url());
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_FALSE(net::dial(good.mac_url(), Context::background()));
  EXPECT_EQ(good.mac_connections(), 2);
}

TEST(FakeRelay, RoutesPhonesThroughChannels) {
  FakeRelay relay;
  auto mac = must_dial(relay.mac_url());
  ASSERT_TRUE(mac);
  ASSERT_TRUE(relay.wait_mac());
  const std::string key(64, 'a');
  auto read = [](WebSocket& ws) { return ws.read(Context::background().with_timeout(std::chrono::seconds(5))); };

  auto phone = must_dial(relay.phone_url(key));
  ASSERT_TRUE(phone);
  auto open = read(*mac);
  ASSERT_TRUE(open);
  auto j = json::parse(open->data);
  EXPECT_EQ(j["t"], "open");
  EXPECT_EQ(j["keyHash"], key);
  std::string id = j["ch"];
  ASSERT_EQ(id.size(), 16u);
  std::string raw;
  for (size_t i = 0; i < 16; i += 2) raw += char(std::stoi(id.substr(i, 2), nullptr, 16));

  ASSERT_TRUE(phone->send_binary("hello frame"));
  auto in = read(*mac);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->kind, WebSocket::Kind::Binary);
  EXPECT_EQ(in->data, "\x01" + raw + "hello frame");
  ASSERT_TRUE(mac->send_binary("\x01" + raw + "reply"));
  auto out = read(*phone);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, "reply");

  // The phone leaves: the Mac hears "close" for the channel.
  ASSERT_TRUE(phone->close(1000));
  auto closed = read(*mac);
  ASSERT_TRUE(closed);
  EXPECT_EQ(json::parse(closed->data), json({{"t", "close"}, {"ch", id}}));

  // The Mac ends a joining phone's channel: the phone is closed.
  auto joiner = must_dial(relay.phone_url(std::string(64, 'b'), true));
  ASSERT_TRUE(joiner);
  auto jopen = read(*mac);
  ASSERT_TRUE(jopen);
  auto jj = json::parse(jopen->data);
  EXPECT_EQ(jj["join"], std::string(64, 'b'));
  EXPECT_FALSE(jj.contains("keyHash"));
  ASSERT_TRUE(mac->send_text(json({{"t", "close"}, {"ch", jj["ch"]}}).dump()));
  EXPECT_FALSE(read(*joiner));
  EXPECT_EQ(joiner->close_code(), 1000);
  EXPECT_EQ(relay.channels().size(), 2u);
}

}  // namespace
}  // namespace tolvo::fakerelay
