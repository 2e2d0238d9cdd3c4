#include <gtest/gtest.h>

#include "internal/relay/test_rig.hpp"

namespace tolvo::relay::test {
namespace {

using fakephone::Phone;

struct Up {
  Rig rig;
  std::shared_ptr<RelayEnd> r;
  Rig::PhoneOn p;
  explicit Up(std::function<void(Rig&)> setup = {}) {
    if (setup) setup(rig);
    rig.start();
    r = rig.next();
    EXPECT_TRUE(r);
    EXPECT_FALSE(r->text("sync").is_null());
  }
};

TEST(Channel, HealthzAndAnAuthenticatedCallAreReplayedWithTheChannelMarks) {
  Up u;
  // Upper-case letters in the id: the channel still gets its frames, and its close notice
  // keeps the relay's text.
  u.rig.open(*u.r, u.p, "00A1B2C3D4E5F607");
  auto a = u.rig.call(*u.r, u.p, Phone::request(1, "GET", "/healthz"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  EXPECT_EQ(a.body, "{\"ok\":true}\n");
  EXPECT_TRUE(a.ended);

  auto b = u.rig.call(*u.r, u.p,
                      Phone::request(2, "POST", "/api/echo",
                                     {{"authorization", "Bearer tok-A"}, {"x-pelk-mobile", "1"},
                                      {"content-type", "text/plain"}, {"accept", "*/*"}, {"cookie", "c=1"},
                                      {"x-pelk-channel", "forged"}},
                                     "hello body"));
  EXPECT_EQ(b.body, "hello body");
  auto seen = u.rig.api.seen();
  ASSERT_EQ(seen.size(), 2u);
  const auto& h = seen[1].headers;
  EXPECT_EQ(h.value("Authorization"), "Bearer tok-A");
  EXPECT_EQ(h.value("X-Pelk-Mobile"), "1");
  EXPECT_EQ(h.value("Accept"), "*/*");
  EXPECT_EQ(h.value("X-Pelk-Channel"), kSecret);
  EXPECT_EQ(h.values("X-Pelk-Channel").size(), 1u);
  EXPECT_EQ(h.value("X-Pelk-Channel-Key"), u.p.key_hash);
  EXPECT_FALSE(h.has("Cookie"));

  u.r->send({{"t", "close"}, {"ch", "00a1b2c3d4e5f607"}});
  EXPECT_EQ(u.r->text("close")["ch"], "00A1B2C3D4E5F607");
}

TEST(Channel, AnswersTravelInPiecesAndRedirectsComeBackAsTheyAre) {
  Up u;
  u.rig.open(*u.r, u.p, "0000000000000001");
  auto big = u.rig.call(*u.r, u.p, Phone::request(1, "GET", "/api/big"));
  EXPECT_EQ(big.body, std::string(100'000, 'x'));
  EXPECT_LE(big.largest, 32768u);
  EXPECT_GE(big.pieces, 4);

  auto moved = u.rig.call(*u.r, u.p, Phone::request(2, "GET", "/api/redirect"));
  EXPECT_EQ(moved.status, 302);
  EXPECT_TRUE(moved.ended);
  for (const auto& s : u.rig.api.seen()) EXPECT_NE(s.target, "/api/elsewhere");

  auto empty = u.rig.call(*u.r, u.p, Phone::request(3, "GET", "/api/empty"));
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.has_type);
  EXPECT_EQ(empty.pieces, 0);
  EXPECT_TRUE(empty.ended);

  // A query with and without its "?" arrives the same.
  auto q1 = Phone::request(4, "GET", "/api/sized");
  q1["q"] = "?n=3";
  auto q2 = Phone::request(5, "GET", "/api/sized");
  q2["q"] = "n=3";
  EXPECT_EQ(u.rig.call(*u.r, u.p, q1).body, "yyy");
  EXPECT_EQ(u.rig.call(*u.r, u.p, q2).body, "yyy");
}

TEST(Channel, RefusedCallsAnswerWithoutReachingTheApi) {
  Up u;
  u.rig.open(*u.r, u.p, "0000000000000002");
  struct Case {
    std::string method, path;
    int status;
    std::string code;
  };
  const Case cases[] = {
      {"DELETE", "/api/echo", 404, "not_found"}, {"get", "/healthz", 404, "not_found"},
      {"GET", "/api", 404, "not_found"},         {"GET", "/api/../healthz", 404, "not_found"},
      {"GET", "/api//x", 404, "not_found"},      {"GET", "/api/a\\b", 404, "not_found"},
      {"GET", "/other", 404, "not_found"},       {"GET", "/api/a b", 400, "bad_request"},
  };
  int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto a = u.rig.call(*u.r, u.p, Phone::request(++id, c.method, c.path));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(nlohmann::json::parse(a.body)["error"], c.code);
  }
  EXPECT_TRUE(u.rig.api.seen().empty());

  struct Bad {
    nlohmann::json req;
    std::string e;
    bool has_id;
  };
  const Bad bad[] = {
      {{{"t", "req"}, {"m", "GET"}, {"p", "/healthz"}}, "too many calls at once", false},
      {{{"t", "req"}, {"id", -4}, {"m", "GET"}, {"p", "/healthz"}}, "too many calls at once", true},
      // Beyond the signed range: refused, never wrapped into a negative id.
      {{{"t", "req"}, {"id", uint64_t(1) << 63}, {"m", "GET"}, {"p", "/healthz"}}, "too many calls at once", false},
      {{{"t", "req"}, {"id", UINT64_MAX}, {"m", "GET"}, {"p", "/healthz"}}, "too many calls at once", false},
      {{{"t", "req"}, {"id", 40}, {"m", "POST"}, {"p", "/api/echo"}, {"b", "not base64!"}}, "bad body", true},
  };
  for (const auto& b : bad) {
    u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal(b.req)));
    auto m = u.r->binary();
    ASSERT_TRUE(m);
    auto f = u.p.phone.open(fakephone::unwrap(*m)->second);
    ASSERT_TRUE(f);
    EXPECT_EQ((*f)["t"], "err");
    EXPECT_EQ((*f)["e"], b.e);
    EXPECT_EQ(f->contains("id"), b.has_id) << f->dump();
  }
  // A ping with an id gets a pong without one.
  u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal({{"t", "ping"}, {"id", 9}})));
  auto pong = u.p.phone.open(fakephone::unwrap(*u.r->binary())->second);
  EXPECT_EQ(pong->dump(), "{\"t\":\"pong\"}");
}

TEST(Channel, StreamedBodyArrivesWhole) {
  Up u;
  u.rig.open(*u.r, u.p, "0000000000000003");
  auto req = Phone::request(1, "POST", "/api/echo", {{"content-type", "text/plain"}}, "first ");
  req["more"] = true;
  u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal(req)));
  for (const char* piece : {"second ", "third"}) {
    u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal({{"t", "data"}, {"id", 1}, {"b", fakephone::b64(piece)}})));
  }
  u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal({{"t", "end"}, {"id", 1}})));
  auto a = u.rig.collect(*u.r, u.p, 1);
  EXPECT_EQ(a.body, "first second third");
  EXPECT_EQ(u.rig.api.seen().at(0).headers.value("Transfer-Encoding"), "chunked");

  // A "data" piece for a call without "more" cancels it: nothing more comes for it.
  u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal(Phone::request(2, "GET", "/api/slow"))));
  ASSERT_TRUE(testing::wait_until([&] { return u.rig.api.running == 1; }, 2s));
  u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal({{"t", "data"}, {"id", 2}, {"b", "eA=="}})));
  EXPECT_TRUE(testing::wait_until([&] { return u.rig.api.running == 0; }, 2s));
  EXPECT_FALSE(u.r->binary(200ms));
}

// The bridge's channels call its handler in-process; the handler must not tell that from a
// call replayed on its port.
TEST(Channel, TheHandlerSeesTheSameRequestInProcessAsOnThePort) {
  auto calls = [](Rig& rig, RelayEnd& r, Rig::PhoneOn& p) {
    rig.open(r, p, "0000000000000009");
    auto streamed = Phone::request(3, "POST", "/api/echo", {{"content-type", "text/plain"}}, "first ");
    streamed["more"] = true;
    r.send_binary(fakephone::wrap(p.ch, p.phone.seal(streamed)));
    r.send_binary(fakephone::wrap(p.ch, p.phone.seal({{"t", "data"}, {"id", 3}, {"b", fakephone::b64("rest")}})));
    r.send_binary(fakephone::wrap(p.ch, p.phone.seal({{"t", "end"}, {"id", 3}})));
    std::vector<fakephone::Answer> out{rig.collect(r, p, 3)};
    out.push_back(rig.call(r, p, Phone::request(1, "GET", "/healthz", {{"accept", "*/*"}})));
    out.push_back(rig.call(r, p, Phone::request(2, "POST", "/api/echo", {{"authorization", "Bearer tok-A"}}, "body")));
    out.push_back(rig.call(r, p, Phone::request(4, "POST", "/api/echo")));
    auto q = Phone::request(5, "GET", "/api/sized");
    q["q"] = "n=2&x=%20";
    out.push_back(rig.call(r, p, q));
    out.push_back(rig.call(r, p, Phone::request(6, "GET", "/api/redirect")));
    return out;
  };
  Up in;
  Up port([](Rig& rig) { rig.cfg.local = nullptr; });
  auto a = calls(in.rig, *in.r, in.p);
  auto b = calls(port.rig, *port.r, port.p);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a[i].status, b[i].status);
    EXPECT_EQ(a[i].content_type, b[i].content_type);
    EXPECT_EQ(a[i].body, b[i].body);
    EXPECT_TRUE(a[i].ended);
  }
  auto sa = in.rig.api.seen(), sb = port.rig.api.seen();
  ASSERT_EQ(sa.size(), b.size());
  ASSERT_EQ(sb.size(), b.size());
  for (size_t i = 0; i < sa.size(); ++i) {
    SCOPED_TRACE(sb[i].method + " " + sb[i].target);
    EXPECT_EQ(sa[i].method, sb[i].method);
    EXPECT_EQ(sa[i].target, sb[i].target);
    EXPECT_EQ(sa[i].body, sb[i].body);
    // Each rig's API has a port of its own, which the Host names.
    EXPECT_EQ(sa[i].headers.value("Host"), "127.0.0.1:" + std::to_string(in.rig.api.port()));
    EXPECT_EQ(sb[i].headers.value("Host"), "127.0.0.1:" + std::to_string(port.rig.api.port()));
    sa[i].headers.set("Host", "");
    sb[i].headers.set("Host", "");
    EXPECT_EQ(sa[i].headers.all(), sb[i].headers.all());
    EXPECT_EQ(sa[i].peer, "127.0.0.1");
    EXPECT_EQ(sb[i].peer, "127.0.0.1");
  }
  EXPECT_EQ(sa.at(0).body, "first rest");
}

TEST(Channel, TheThirtyThirdCallIsRefusedUntilOneEnds) {
  Up u;
  u.rig.open(*u.r, u.p, "0000000000000004");
  for (int i = 1; i <= 32; ++i) {
    u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal(Phone::request(i, "GET", "/api/slow"))));
  }
  ASSERT_TRUE(testing::wait_until([&] { return u.rig.api.running == 32; }, 5s));
  auto extra = u.rig.call(*u.r, u.p, Phone::request(33, "GET", "/healthz"));
  EXPECT_EQ(extra.err, "too many calls at once");
  u.r->send_binary(fakephone::wrap(u.p.ch, u.p.phone.seal({{"t", "cancel"}, {"id", 1}})));
  ASSERT_TRUE(testing::wait_until([&] { return u.rig.api.running == 31; }, 2s));
  int64_t next = 34;
  EXPECT_TRUE(testing::wait_until(
      [&] { return u.rig.call(*u.r, u.p, Phone::request(next++, "GET", "/healthz")).status == 200; }, 2s));
}

TEST(Channel, ANinthChannelOfOneDeviceClosesItsOldest) {
  Up u;
  Rig::PhoneOn other;
  other.token = "tok-B";
  other.key_hash = hash_key("tok-B");
  {
    std::lock_guard l(u.rig.phones_mu);
    u.rig.keys[other.key_hash] = other.phone.pub();
  }
  std::vector<Rig::PhoneOn> mine(9);
  for (int i = 0; i < 8; ++i) u.rig.open(*u.r, mine[i], fmt::format("00000000000b01{:02x}", i));
  u.rig.open(*u.r, other, "00000000000b0200");
  EXPECT_TRUE(u.r->text("close", 200ms).is_null()) << "eight of one device and one of another all stay";

  u.rig.open(*u.r, mine[8], "00000000000b0108");
  EXPECT_EQ(u.r->text("close")["ch"], "00000000000b0100");
  EXPECT_TRUE(u.r->text("close", 200ms).is_null()) << "only the oldest goes";
  int64_t id = 0;
  for (int i = 1; i < 9; ++i) {
    EXPECT_EQ(u.rig.call(*u.r, mine[i], Phone::request(++id, "GET", "/healthz")).status, 200) << i;
  }
  EXPECT_EQ(u.rig.call(*u.r, other, Phone::request(++id, "GET", "/healthz")).status, 200);

  // A channel that left on its own frees its place: the next one closes nothing.
  u.r->send({{"t", "close"}, {"ch", mine[1].ch}});
  EXPECT_EQ(u.r->text("close")["ch"], mine[1].ch);
  Rig::PhoneOn again;
  u.rig.open(*u.r, again, "00000000000b0109");
  EXPECT_TRUE(u.r->text("close", 200ms).is_null());
}

TEST(Channel, BadOpensAndUnknownPhonesGetACloseNotice) {
  Up u;
  struct Case {
    nlohmann::json open;
    std::string ch;
  };
  const std::string kh(64, 'e');
  const std::string inv(64, 'f');
  const Case cases[] = {
      {{{"t", "open"}, {"ch", "000000000000001"}, {"keyHash", kh}}, "000000000000001"},
      {{{"t", "open"}, {"ch", "00000000000000011"}, {"keyHash", kh}}, "00000000000000011"},
      {{{"t", "open"}, {"ch", "000000000000000g"}, {"keyHash", kh}}, "000000000000000g"},
      {{{"t", "open"}, {"ch", "0000000000000005"}, {"keyHash", std::string(63, 'e')}}, "0000000000000005"},
      {{{"t", "open"}, {"ch", "0000000000000006"}, {"keyHash", kh}, {"join", inv}}, "0000000000000006"},
      {{{"t", "open"}, {"ch", "0000000000000007"}, {"join", std::string(63, 'f') + "F"}}, "0000000000000007"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.open.dump());
    u.r->send(c.open);
    EXPECT_EQ(u.r->text("close").dump(), nlohmann::json({{"ch", c.ch}, {"t", "close"}}).dump());
  }
  // A key hash of the right length that no phone enrolled: the handshake fails and says why.
  u.r->send({{"t", "open"}, {"ch", "0000000000000008"}, {"keyHash", std::string(64, 'z')}});
  u.r->send_binary(fakephone::wrap("0000000000000008", u.p.phone.hello()));
  EXPECT_EQ(u.r->text("close")["ch"], "0000000000000008");
  EXPECT_NE(u.rig.log.text().find("channel=\"phone not enrolled\""), std::string::npos);
  EXPECT_FALSE(u.r->binary(100ms)) << "no reply";
  // A frame for a channel that is not open is dropped without an answer.
  u.r->send_binary(fakephone::wrap("00000000000000ff", "xyz"));
  u.r->send({{"t", "ping"}});
  ASSERT_FALSE(u.r->text("pong").is_null());
  EXPECT_TRUE(u.r->text("close", 100ms).is_null());
  // A frame that does not open ends the channel.
  u.rig.open(*u.r, u.p, "0000000000000009");
  u.r->send_binary(fakephone::wrap("0000000000000009", std::string(40, 'q')));
  EXPECT_EQ(u.r->text("close")["ch"], "0000000000000009");
}

TEST(Channel, ASelfRevokeArrivesWholeBeforeTheLinkIsDropped) {
  Up u;
  u.rig.open(*u.r, u.p, "000000000000000a");
  auto a = u.rig.call(*u.r, u.p, Phone::request(1, "POST", "/api/bye"));
  EXPECT_TRUE(a.ended);
  EXPECT_EQ(a.body, "{\"removed\":true}\n");
  // The device's link is dropped: its channel closes and the relay is told.
  auto told = [&](const char* t, const std::string& key, const std::string& value) {
    return testing::wait_until(
        [&] {
          for (const auto& f : u.r->frames()) {
            if (f["t"] == t && f[key] == value) return true;
          }
          return false;
        },
        2s);
  };
  EXPECT_TRUE(told("close", "ch", "000000000000000a"));
  EXPECT_TRUE(told("unlink", "keyHash", u.p.key_hash));
}

TEST(Channel, RevokeAndARoleChangeCloseChannels) {
  Up u([](Rig& rig) { rig.phones = {{hash_key("tok-A"), "member", false}}; });
  u.rig.open(*u.r, u.p, "000000000000000b");
  auto start = std::chrono::steady_clock::now();
  {
    std::lock_guard l(u.rig.phones_mu);
    u.rig.phones[0].role = "guest";
  }
  EXPECT_EQ(u.r->text("close", 3s)["ch"], "000000000000000b");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);

  u.rig.open(*u.r, u.p, "000000000000000c");
  u.rig.agent->unlink(u.p.key_hash);
  EXPECT_EQ(u.r->text("close")["ch"], "000000000000000c");
}

}  // namespace
}  // namespace tolvo::relay::test

namespace tolvo::relay::test {
namespace {

TEST(Channel, AJoinChannelCarriesTheJoinMarksInPlaceOfAToken) {
  const std::string invite(64, 'd');
  const std::string psk = e2e_phone::invite_psk(std::string(32, 's'), std::string(16, 'i'));
  std::atomic<int> shook{0};
  Up u([&](Rig& rig) {
    rig.cfg.join.join_psk = [&](const std::string& h) -> std::optional<std::string> {
      if (h != invite) return std::nullopt;
      return psk;
    };
    rig.cfg.join.join_shook = [&](const std::string&, const std::string&) {
      shook++;
      return true;
    };
  });
  fakephone::Phone phone(std::string(32, '\x44'));
  const std::string ch = "000000000000000d";
  u.r->send({{"t", "open"}, {"ch", ch}, {"join", invite}});
  u.r->send_binary(fakephone::wrap(ch, phone.join_hello()));
  auto reply = u.r->binary();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(phone.finish(e2e_phone::public_of(kMacPriv), fakephone::unwrap(*reply)->second, psk));
  EXPECT_EQ(shook.load(), 1);

  Rig::PhoneOn p;
  p.phone = phone;
  p.ch = ch;
  auto ask = u.rig.call(*u.r, p, Phone::request(1, "POST", "/api/join", {{"authorization", "Bearer tok-A"}}));
  EXPECT_EQ(ask.status, 404);  // the stand-in API has no such route; the call reached it
  auto other = u.rig.call(*u.r, p, Phone::request(2, "GET", "/healthz"));
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(nlohmann::json::parse(other.body)["error"], "not_found");
  auto seen = u.rig.api.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0].headers;
  EXPECT_FALSE(h.has("Authorization"));
  EXPECT_FALSE(h.has("X-Pelk-Channel-Key"));
  EXPECT_EQ(h.value("X-Pelk-Channel"), kSecret);
  EXPECT_EQ(h.value("X-Pelk-Join"), invite);
  EXPECT_EQ(h.value("X-Pelk-Join-Code"), phone.code());
  EXPECT_EQ(h.value("X-Pelk-Join-Key"), phone.pub_b64());
}

}  // namespace
}  // namespace tolvo::relay::test

namespace tolvo::relay::test {
namespace {

TEST(Channel, AnInnerFrameThatDoesNotDecodeEndsTheChannel) {
  const char* bad[] = {
      "not json", "[1,2]", "{\"t\":\"req\",\"id\":\"1\"}", "{\"t\":\"req\",\"id\":1.5}",
      "{\"t\":\"req\",\"id\":1,\"h\":{\"accept\":1}}", "{\"t\":\"req\",\"id\":1,\"h\":[]}",
      "{\"t\":\"req\",\"id\":1,\"more\":\"yes\"}", "{\"t\":7}",
  };
  Up u;
  int n = 0;
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    std::string ch = fmt::format("00000000000001{:02x}", ++n);
    Rig::PhoneOn p;
    u.rig.open(*u.r, p, ch);
    u.r->send_binary(fakephone::wrap(ch, p.phone.seal_text(text)));
    EXPECT_EQ(u.r->text("close")["ch"], ch);
  }
  // An unknown kind is ignored: the channel stays.
  Rig::PhoneOn p;
  u.rig.open(*u.r, p, "00000000000002ff");
  u.r->send_binary(fakephone::wrap(p.ch, p.phone.seal_text("{\"t\":\"later\",\"id\":3}")));
  EXPECT_EQ(u.rig.call(*u.r, p, Phone::request(1, "GET", "/healthz")).status, 200);
}

}  // namespace
}  // namespace tolvo::relay::test
