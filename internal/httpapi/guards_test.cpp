#include <gtest/gtest.h>

#include "internal/httpapi/paths.hpp"
#include "internal/httpapi/server.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/net/recorder.hpp"

namespace tolvo::httpapi {
namespace {

net::Request req(std::string remote, std::vector<std::pair<std::string, std::string>> headers = {},
                 std::string target = "/companion/status") {
  net::Request r = net::make_request("GET", target);
  r.remote_addr = std::move(remote);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

TEST(Guards, LoopbackPeer) {
  struct Case {
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const Case cases[] = {
      {"127.0.0.1:50000", {}, true},
      {"127.9.8.7:1", {}, true},
      {"[::1]:50000", {}, true},
      {"[::ffff:127.0.0.1]:50000", {}, true},
      {"127.0.0.1", {}, true},
      {"::1", {}, true},
      {"[fe80::1%lo]:5", {}, false},
      {"192.168.1.20:50000", {}, false},
      {"localhost:80", {}, false},
      {"", {}, false},
      {"127.0.0.1:50000", {{"X-Real-IP", "10.0.0.5"}}, false},
      {"127.0.0.1:50000", {{"x-forwarded-for", "1.2.3.4"}}, false},
      {"127.0.0.1:50000", {{"Cf-Ray", "abc"}}, false},
      {"127.0.0.1:50000", {{"X-Forwarded-For", "   "}, {"Forwarded", ""}}, true},
      // The first field of a name decides for that name; any other name still counts.
      {"127.0.0.1:50000", {{"Forwarded", ""}, {"forwarded", "for=1.2.3.4"}}, true},
      {"127.0.0.1:50000", {{"Forwarded", " "}, {"X-Forwarded-Host", "a.example"}}, false},
      {"127.0.0.1:50000", {{"Host", "x"}, {"Accept", "*/*"}, {"CF-Connecting-IP", "8.8.8.8"}}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loopback_peer(req(c.remote, c.headers)), c.want) << c.remote;
  }
}

TEST(Guards, LocalKey) {
  Server s;
  s.local_key = std::string(64, 'a');
  struct Case {
    std::string remote, header, target;
    bool want;
  };
  const std::string key = s.local_key;
  // want: the local guard's outcome; page: the page guard's, which also takes the query.
  struct Both {
    Case c;
    bool page;
  };
  const Both cases[] = {
      {{"127.0.0.1:1", key, "/x", true}, true},
      {{"127.0.0.1:1", "", "/x?k=" + key, false}, true},
      {{"127.0.0.1:1", "wrong", "/x?k=" + key, false}, false},
      {{"127.0.0.1:1", key + "\n", "/x", false}, false},
      {{"127.0.0.1:1", key.substr(1), "/x", false}, false},
      {{"127.0.0.1:1", "", "/x", false}, false},
      {{"127.0.0.1:1", "", "/x?k=" + key.substr(1), false}, false},
      {{"192.168.1.9:1", key, "/x", false}, false},
      {{"192.168.1.9:1", "", "/x?k=" + key, false}, false},
  };
  for (const auto& [c, page] : cases) {
    net::Request r = req(c.remote, {}, c.target);
    if (!c.header.empty()) r.headers.set("X-Pelk-Local", c.header);
    for (bool page_door : {false, true}) {
      bool want = page_door ? page : c.want;
      net::Recorder rec;
      EXPECT_EQ(page_door ? s.page_guard(rec, r) : s.local_guard(rec, r), want)
          << c.header << " " << c.target << (page_door ? " (page)" : "");
      if (!want) {
        EXPECT_EQ(rec.code(), 404);
        EXPECT_EQ(rec.body, "404 page not found\n");
      } else {
        EXPECT_FALSE(rec.wrote_header());
      }
    }
  }
  // The key over a proxy is refused whatever it is.
  net::Request proxied = req("127.0.0.1:1", {{"X-Real-IP", "10.0.0.5"}, {"X-Pelk-Local", key}});
  net::Recorder rec;
  EXPECT_FALSE(s.local_guard(rec, proxied));
  EXPECT_EQ(rec.code(), 404);

  // With no key set nothing passes the key guard, but loopback-only routes still do.
  Server none;
  net::Request r = req("127.0.0.1:1", {{"X-Pelk-Local", ""}});
  net::Recorder a, b;
  EXPECT_FALSE(none.local_guard(a, r));
  EXPECT_TRUE(none.local_only(b, r));
  net::Recorder c;
  EXPECT_FALSE(none.local_only(c, req("10.1.1.1:4")));
  EXPECT_EQ(c.body, "404 page not found\n");
}

TEST(Refusals, Bearer) {
  struct Case {
    std::string header, want;
  };
  const Case cases[] = {
      {"Bearer tok", "tok"},        {"Bearer  tok ", "tok"}, {"bearer tok", ""}, {"Bearer", ""},
      {"Bearertok", ""},            {"Basic abc", ""},       {"Bearer    ", ""},  {"", ""},
  };
  for (const Case& c : cases) {
    net::Request r = net::make_request("GET", "/api/me");
    if (!c.header.empty()) r.headers.set("Authorization", c.header);
    EXPECT_EQ(bearer(r), c.want) << c.header;
  }
}

TEST(Refusals, ChannelKey) {
  const std::string secret(64, 'c');
  const std::string token = "device-token-b";
  const std::string mine = relay_hash(token);
  const std::string other = relay_hash("device-token-a");
  struct Case {
    std::string name, secret, remote;
    std::vector<std::pair<std::string, std::string>> headers;
    bool want;
  };
  const Case cases[] = {
      {"join header", secret, "127.0.0.1:1", {{"X-Pelk-Join", ""}}, false},
      {"join from lan", secret, "192.168.1.4:1", {{"X-Pelk-Join", "1"}}, false},
      {"no secret", "", "127.0.0.1:1", {{"X-Pelk-Channel", "x"}}, true},
      {"lan caller", secret, "192.168.1.4:1", {{"X-Pelk-Channel", secret}, {"X-Pelk-Channel-Key", other}}, true},
      {"wrong secret", secret, "127.0.0.1:1", {{"X-Pelk-Channel", "nope"}, {"X-Pelk-Channel-Key", other}}, true},
      {"own channel", secret, "127.0.0.1:1", {{"X-Pelk-Channel", secret}, {"X-Pelk-Channel-Key", mine}}, true},
      {"other device's channel", secret, "127.0.0.1:1",
       {{"X-Pelk-Channel", secret}, {"X-Pelk-Channel-Key", other}}, false},
      {"channel without key", secret, "127.0.0.1:1", {{"X-Pelk-Channel", secret}}, false},
      // A second channel value must not let the caller's first value decide.
      {"two channel values", secret, "127.0.0.1:1",
       {{"X-Pelk-Channel", "mine"}, {"X-Pelk-Channel", secret}, {"X-Pelk-Channel-Key", other}}, false},
      {"two key values", secret, "127.0.0.1:1",
       {{"X-Pelk-Channel", secret}, {"X-Pelk-Channel-Key", mine}, {"X-Pelk-Channel-Key", other}}, false},
      {"two values without secret", "", "192.168.1.4:1", {{"X-Pelk-Channel", "a"}, {"X-Pelk-Channel", "b"}}, false},
  };
  for (const Case& c : cases) {
    Server s;
    s.channel_secret = c.secret;
    net::Request r = req(c.remote, c.headers, "/api/me");
    r.headers.set("Authorization", "Bearer " + token);
    EXPECT_EQ(s.channel_key_ok(r), c.want) << c.name;
  }
  // Asked on its own, via_channel holds only for a loopback call that carries the channel
  // secret and the hash of its own token: a caller cannot make it true by naming its own hash.
  struct Via {
    std::string name, secret, remote, channel;
    bool want;
  };
  const Via vias[] = {
      {"own channel", secret, "127.0.0.1:1", secret, true},
      {"no secret set", "", "127.0.0.1:1", "", false},
      {"wrong secret", secret, "127.0.0.1:1", "nope", false},
      {"from the LAN", secret, "192.168.1.4:1", secret, false},
  };
  for (const Via& c : vias) {
    Server s;
    s.channel_secret = c.secret;
    net::Request r = req(c.remote, {{"X-Pelk-Channel", c.channel}, {"X-Pelk-Channel-Key", mine}}, "/api/me");
    r.headers.set("Authorization", "Bearer " + token);
    EXPECT_EQ(s.via_channel(r), c.want) << c.name;
  }

  // No token at all on a channel call fails.
  Server s;
  s.channel_secret = secret;
  net::Request r = req("127.0.0.1:1", {{"X-Pelk-Channel", secret}, {"X-Pelk-Channel-Key", relay_hash("")}}, "/api/me");
  EXPECT_FALSE(s.channel_key_ok(r));
}

TEST(Refusals, RefuseTexts) {
  net::Request with = net::make_request("GET", "/api/me");
  with.headers.set("Authorization", "Bearer x");
  net::Recorder a;
  refuse(a, with);
  EXPECT_EQ(a.code(), 401);
  EXPECT_EQ(a.body,
            "{\"error\":\"phone_removed\",\"message\":\"This Mac does not know this phone: it was removed here, or "
            "never approved. Ask this Mac to approve this phone.\"}\n");
  EXPECT_FALSE(a.sent_headers.has("X-Pelk-Error"));
  net::Request cookie_only = net::make_request("GET", "/api/me");
  cookie_only.headers.set("Cookie", "pelk_mobile=abc");
  net::Recorder b;
  refuse(b, cookie_only);
  EXPECT_EQ(b.body, "{\"error\":\"signed_out\",\"message\":\"ask this Mac to approve this phone\"}\n");
}

TEST(Reach, AnswerAndTls) {
  net::Request r = net::make_request("GET", "/api/reach");
  net::Recorder a;
  Paths(Paths::Deps{}).reach(a, r);
  EXPECT_EQ(a.body, "{\"lan\":\"\",\"prefer\":\"lan\",\"tunnel\":null}\n");
  const std::string lan = "http://192.168.1.5:8787";
  net::Recorder b;
  Paths(Paths::Deps{.lan = lan, .tunnel = [] { return std::string(); }, .manager = {}, .guards = nullptr})
      .reach(b, r);
  EXPECT_EQ(b.body, "{\"lan\":\"http://192.168.1.5:8787\",\"prefer\":\"lan\",\"tunnel\":null}\n");
  net::Recorder c;
  Paths(Paths::Deps{
            .lan = lan, .tunnel = [] { return std::string("https://t.example"); }, .manager = {}, .guards = nullptr})
      .reach(c, r);
  EXPECT_EQ(c.body, "{\"lan\":\"http://192.168.1.5:8787\",\"prefer\":\"lan\",\"tunnel\":\"https://t.example\"}\n");

  struct Case {
    std::string proto, visitor;
    bool want;
  };
  const Case cases[] = {
      {"HTTPS ", "", true},          {"https, http", "", false},          {"http", "", false},
      {"", R"({"scheme":"HTTPS"})", true}, {"", R"({"scheme": "https"})", false}, {"", "", false},
  };
  for (const Case& c : cases) {
    net::Request t = net::make_request("GET", "/api/pair");
    if (!c.proto.empty()) t.headers.set("X-Forwarded-Proto", c.proto);
    if (!c.visitor.empty()) t.headers.set("Cf-Visitor", c.visitor);
    EXPECT_EQ(request_is_tls(t), c.want) << c.proto << c.visitor;
  }
}

TEST(LogPaths, TemplatePath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/api/sessions/a1b2c3d4e5/git", "/api/sessions/{id}/git"},
      {"/api/sessions/new", "/api/sessions/new"},
      {"/api/sessions/abc_defgh/git", "/api/sessions/abc_defgh/git"},
      {"/api/sessions/abcd.efgh", "/api/sessions/abcd.efgh"},
      {"/api/sessions/" + std::string(81, 'a'), "/api/sessions/" + std::string(81, 'a')},
      {"/api/sessions/acp-7f3a9b2c", "/api/sessions/{id}"},
      {"/api/connect/nonce", "/api/connect/{id}"},
      {"/api/joins/x/approve", "/api/joins/{id}/approve"},
      {"/local/invites/q/cancel", "/local/invites/{id}/cancel"},
      {"/api/term/t7", "/api/term/{tid}"},
      {"/api/ssh/t7/out", "/api/ssh/{tid}/out"},
      {"/companion/term/t7", "/companion/term/t7"},
      {"/api/hosts/h1/shells/s9", "/api/hosts/{hid}/shells/{sid}"},
      {"/api/sessions/projects/abcdefgh", "/api/sessions/{id}/abcdefgh"},
      {"/api/projects/p1234567/update", "/api/projects/{id}/update"},
      {"//api", "//api"},
      {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(template_path(in), want) << in;
}

}  // namespace
}  // namespace tolvo::httpapi
