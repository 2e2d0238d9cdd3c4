#include <filesystem>

#include "internal/httpapi/testing.hpp"
#include "lib/files/files.hpp"

namespace tolvo::httpapi {
namespace {

using testing::Bridge;
using testing::phone;

// Runs a request through the log middleware and the authentication wrapper.
struct Authed {
  std::optional<pair::Identity> seen;
  bool reached = false;
  net::Recorder rec;
};

Authed call(Server& s, net::Request r) {
  Authed out;
  auto h = s.log(s.auth([&](net::ResponseWriter& w, net::Request& req) {
    out.reached = true;
    out.seen = caller(req);
    write_json(w, 200, nlohmann::json{{"ok", true}});
  }));
  r.pattern = "GET /api/me";
  h(out.rec, r);
  return out;
}

TEST(Auth, Refusals) {
  Bridge b;
  Server& s = *b.server;
  s.channel_secret = std::string(64, 'e');
  s.requests = reqlog::Log::open(b.dir);
  const std::string key = b.key;
  struct Case {
    std::string name;
    std::function<void(net::Request&)> setup;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"no client header", [&](net::Request& r) { r.headers.del("X-Pelk-Mobile"); }, 401, "client_header",
       "missing client header"},
      {"client header not 1", [&](net::Request& r) { r.headers.set("X-Pelk-Mobile", "true"); }, 401,
       "client_header", "missing client header"},
      {"join call", [&](net::Request& r) { r.headers.set("X-Pelk-Join", ""); }, 401, "channel_key",
       "This call came over another device's encrypted link."},
      {"another device's channel",
       [&](net::Request& r) {
         r.headers.set("X-Pelk-Channel", s.channel_secret);
         r.headers.set("X-Pelk-Channel-Key", relay_hash("someone else"));
       },
       401, "channel_key", "This call came over another device's encrypted link."},
      {"two channel values",
       [&](net::Request& r) {
         r.headers.add("X-Pelk-Channel", "not the secret");
         r.headers.add("X-Pelk-Channel", s.channel_secret);
         r.headers.set("X-Pelk-Channel-Key", relay_hash("someone else"));
       },
       401, "channel_key", "This call came over another device's encrypted link."},
      {"unknown token", [&](net::Request& r) { r.headers.set("Authorization", "Bearer 0123"); }, 401,
       "phone_removed",
       "This Mac does not know this phone: it was removed here, or never approved. Ask this Mac to approve this "
       "phone."},
      {"lower-case bearer", [&](net::Request& r) { r.headers.set("Authorization", "bearer " + key); }, 401,
       "signed_out", "ask this Mac to approve this phone"},
      {"blank bearer", [&](net::Request& r) { r.headers.set("Authorization", "Bearer    "); }, 401, "signed_out",
       "ask this Mac to approve this phone"},
      {"no token", [&](net::Request& r) { r.headers.del("Authorization"); }, 401, "signed_out",
       "ask this Mac to approve this phone"},
      {"unknown cookie", [&](net::Request& r) {
         r.headers.del("Authorization");
         r.headers.set("Cookie", "pelk_mobile=abc");
       },
       401, "signed_out", "ask this Mac to approve this phone"},
  };
  for (const Case& c : cases) {
    net::Request r = phone("GET", "/api/me", key);
    c.setup(r);
    Authed a = call(s, std::move(r));
    EXPECT_FALSE(a.reached) << c.name;
    EXPECT_EQ(a.rec.code(), c.status) << c.name;
    EXPECT_EQ(a.rec.body, json_text(nlohmann::json{{"error", c.code}, {"message", c.message}}) + "\n") << c.name;
    EXPECT_FALSE(a.rec.sent_headers.has("X-Pelk-Error")) << c.name;
  }
  // The pairing key and the channel secret reach neither log.
  EXPECT_EQ(b.process_log().find(key), std::string::npos);
  EXPECT_EQ(b.requests_log().find(key), std::string::npos);
  EXPECT_EQ(b.requests_log().find(s.channel_secret), std::string::npos);
  EXPECT_NE(b.requests_log().find("GET /api/me 401 code=client_header device=- via=loopback"), std::string::npos);
}

TEST(Auth, PairingKeyIsTheOwner) {
  Bridge b;
  Server& s = *b.server;
  s.requests = reqlog::Log::open(b.dir);
  for (std::string token : {b.key, "  " + b.key + "  "}) {
    Authed a = call(s, phone("GET", "/api/me", token));
    ASSERT_TRUE(a.reached);
    ASSERT_TRUE(a.seen);
    EXPECT_EQ(a.seen->id, "legacy");
    EXPECT_EQ(a.seen->name, "This Mac");
    EXPECT_EQ(a.seen->role, "owner");
    EXPECT_FALSE(a.seen->guest);
  }
  EXPECT_NE(b.requests_log().find("GET /api/me 200 code=- device=legacy via=loopback"), std::string::npos);

  // The bearer token decides over a cookie, in both directions.
  auto cookie = s.keeper->device_store().issue_for("legacy");
  ASSERT_TRUE(cookie);
  net::Request bad_token = phone("GET", "/api/me", "nope");
  bad_token.headers.set("Cookie", "other=1; pelk_mobile=" + *cookie);
  EXPECT_EQ(call(s, std::move(bad_token)).rec.code(), 401);
  net::Request cookie_only = phone("GET", "/api/me", "");
  cookie_only.headers.set("Cookie", "other=1; pelk_mobile=" + *cookie);
  Authed a = call(s, std::move(cookie_only));
  ASSERT_TRUE(a.seen);
  EXPECT_EQ(a.seen->id, "legacy");

  // A relayed call with the owner's own token on the owner's channel passes.
  s.channel_secret = std::string(64, 'f');
  net::Request relayed = phone("GET", "/api/me", b.key);
  relayed.headers.set("X-Pelk-Channel", s.channel_secret);
  relayed.headers.set("X-Pelk-Channel-Key", relay_hash(b.key));
  EXPECT_TRUE(call(s, std::move(relayed)).reached);
  EXPECT_NE(b.requests_log().find("via=channel"), std::string::npos);
}

TEST(Auth, CallerOutsideTheWrapper) {
  net::Request r = net::make_request("GET", "/healthz");
  EXPECT_FALSE(caller(r));
}

TEST(Auth, RevokedWatch) {
  using namespace std::chrono_literals;
  Bridge b;
  Server& s = *b.server;
  s.recheck = 20ms;
  net::Request r = phone("GET", "/api/stream", b.key);
  auto was = s.who(r);
  ASSERT_TRUE(was);
  auto watch = s.revoked(r, *was);
  EXPECT_FALSE(watch->gone().wait_for(100ms));  // nothing changed: it goes on
  ASSERT_TRUE(files::write_atomic(b.dir / "key", std::string(64, 'b') + "\n"));
  EXPECT_TRUE(watch->gone().wait_for(2s));

  // When the request ends first, the watch stops and never fires.
  net::Request r2 = phone("GET", "/api/stream", std::string(64, 'b'));
  Context req_ctx = Context::background().child();
  r2.ctx = req_ctx;
  auto id2 = s.who(r2);
  ASSERT_TRUE(id2);
  auto watch2 = s.revoked(r2, *id2);
  req_ctx.cancel();
  ASSERT_TRUE(files::write_atomic(b.dir / "key", std::string(64, 'c') + "\n"));
  EXPECT_FALSE(watch2->gone().wait_for(150ms));
}

TEST(Auth, RevokedWatchesShareOneThread) {
  using namespace std::chrono_literals;
  auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  Bridge b;
  Server& s = *b.server;
  s.recheck = 20ms;
  net::Request r = phone("GET", "/api/stream", b.key);
  auto was = s.who(r);
  ASSERT_TRUE(was);
  auto before = threads();
  std::vector<std::unique_ptr<RevokedWatch>> watches;
  for (int i = 0; i < 50; ++i) watches.push_back(s.revoked(r, *was));
  EXPECT_LE(threads() - before, 1);
  watches.erase(watches.begin(), watches.begin() + 25);  // closed streams leave the rest watched
  ASSERT_TRUE(files::write_atomic(b.dir / "key", std::string(64, 'd') + "\n"));
  for (auto& w : watches) EXPECT_TRUE(w->gone().wait_for(2s));
}

TEST(Direct, OwnerOnlyFolders) {
  Bridge b;
  Server& s = *b.server;
  bool reached = false;
  auto inner = Server::owner_only_folders([&](net::ResponseWriter&, net::Request&) { reached = true; },
                                          "Only this Mac's owner can add a folder for agents. Ask the owner to add it.");
  net::Recorder bare;
  net::Request r = net::make_request("POST", "/api/acp/projects");
  inner(bare, r);
  EXPECT_FALSE(reached);
  EXPECT_EQ(bare.code(), 403);
  EXPECT_EQ(bare.body,
            "{\"error\":\"owner_only\",\"message\":\"Only this Mac's owner can add a folder for agents. Ask the "
            "owner to add it.\"}\n");
  net::Recorder owner;
  net::Request o = phone("POST", "/api/acp/projects", b.key);
  s.auth(inner)(owner, o);
  EXPECT_TRUE(reached);
}

}  // namespace
}  // namespace tolvo::httpapi
