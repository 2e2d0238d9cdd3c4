#include <net/if.h>

#include "internal/httpapi/testing.hpp"

namespace tolvo::httpapi {
namespace {

using testing::Bridge;
using testing::phone;

// A daemon stand-in that answers every call the same way.
class FakeDaemon : public daemon::Caller {
 public:
  explicit FakeDaemon(std::optional<Error> err) : err_(std::move(err)) {}
  Result<nlohmann::json> call(const Context&, const nlohmann::json& req, const daemon::Opt& opt) override {
    EXPECT_EQ(req, (nlohmann::json{{"type", "ping"}}));
    EXPECT_EQ(opt.timeout, std::chrono::seconds(10));
    if (err_) return std::unexpected(*err_);
    return nlohmann::json{{"type", "pong"}};
  }
  daemon::Snapshot snapshot() override { return {}; }

 private:
  std::optional<Error> err_;
};

struct Doors : ::testing::Test {
  Bridge b;
  net::Handler main_door, tunnel_door;
  void SetUp() override {
    b.server->requests = reqlog::Log::open(b.dir);
    b.with_daemon(std::make_shared<daemon::Absent>());
    main_door = b.server->front();
    tunnel_door = b.server->tunnel_port();
  }
  net::Recorder serve(const net::Handler& door, net::Request r) {
    net::Recorder rec;
    door(rec, r);
    return rec;
  }
};

TEST_F(Doors, OutsidersGetWifiOnly) {
  struct Case {
    std::string name, remote, header, app_origin;
    bool tunnel;
    std::string via;
  };
  const Case cases[] = {
      {"proxy header on loopback", "127.0.0.1:5", "X-Forwarded-For", "", false, "tunnel"},
      {"other network", "203.0.113.9:5", "", "https://relay.example", false, "direct"},
      {"tunnel door from loopback", "127.0.0.1:5", "", "https://relay.example/", true, "loopback"},
      {"not a clean origin", "203.0.113.9:5", "", "https://relay.example/app?x=1", false, "direct"},
  };
  for (const Case& c : cases) {
    b.server->app_origin = c.app_origin;
    net::Request r = phone("GET", "/api/sessions", b.key);
    r.remote_addr = c.remote;
    if (!c.header.empty()) r.headers.set(c.header, "198.51.100.4");
    auto rec = serve(c.tunnel ? tunnel_door : main_door, std::move(r));
    EXPECT_EQ(rec.code(), 403) << c.name;
    std::string app = c.app_origin.rfind("https://relay.example", 0) == 0 && c.app_origin.find('?') == std::string::npos
                          ? ",\"app\":\"https://relay.example/app/\""
                          : "";
    EXPECT_EQ(rec.body,
              "{\"error\":\"wifi_only\",\"message\":\"This Mac's own page works only on its Wi-Fi. Away from it, use "
              "Tolvo Mobile or the Tolvo browser client.\"" + app + "}\n")
        << c.name;
    EXPECT_EQ(rec.sent_headers.value("Content-Length"), std::to_string(rec.body.size()));
    EXPECT_EQ(rec.sent_headers.value("X-Pelk-Error"), "wifi_only");
    EXPECT_EQ(rec.sent_headers.value("Cache-Control"), "no-store");
    EXPECT_EQ(rec.sent_headers.value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.sent_headers.value("Content-Type"), "application/json");
    EXPECT_NE(b.requests_log().find("GET - 403 code=wifi_only device=- via=" + c.via), std::string::npos) << c.name;
  }
  EXPECT_NE(b.process_log().find("msg=http method=GET path=/api/sessions status=403 ms="), std::string::npos);
  EXPECT_NE(b.process_log().find("code=wifi_only"), std::string::npos);
  EXPECT_EQ(b.process_log().find(b.key), std::string::npos);
}

TEST_F(Doors, OutsideRoutes) {
  auto outside = [&](std::string method, std::string target) {
    net::Request r = net::make_request(std::move(method), target);
    r.headers.set("X-Real-IP", "198.51.100.4");
    return serve(main_door, std::move(r));
  };
  EXPECT_EQ(outside("GET", "/api").code(), 403);
  EXPECT_EQ(outside("POST", "/api/pair").code(), 403);
  auto apix = outside("GET", "/apix");
  EXPECT_EQ(apix.code(), 404);
  EXPECT_EQ(apix.body, "404 page not found\n");
  EXPECT_EQ(apix.sent_headers.value("Cache-Control"), "no-cache");
  auto post_health = outside("POST", "/healthz");
  EXPECT_EQ(post_health.code(), 404);
  EXPECT_EQ(post_health.body, "404 page not found\n");
  EXPECT_EQ(outside("HEAD", "/healthz").code(), 200);
  auto health = outside("GET", "/healthz");
  EXPECT_EQ(health.body,
            "{\"daemon\":\"down\",\"edition\":\"external\",\"message\":\"Pelk is not used on this host.\",\"ok\":true,"
            "\"reason\":\"pelk_quit\",\"version\":\"0.21.0\"}\n");
  EXPECT_EQ(outside("GET", "/a/../healthz").code(), 301);
  // Blank proxy headers leave a loopback caller inside: it meets authentication, not the gate.
  net::Request blank = net::make_request("GET", "/api/sessions");
  blank.headers.set("X-Forwarded-For", "  ");
  auto in = serve(main_door, std::move(blank));
  EXPECT_EQ(in.code(), 401);
  EXPECT_NE(in.body.find("client_header"), std::string::npos);
}

TEST_F(Doors, Health) {
  struct Case {
    std::optional<Error> err;
    std::string body;
  };
  const Case cases[] = {
      {std::nullopt, R"({"daemon":"up","edition":"external","ok":true,"version":"0.21.0"})"},
      {daemon::failure({"daemon_unreachable", "Cannot reach the Pelk daemon.", false, ""}),
       R"({"daemon":"down","edition":"external","ok":true,"reason":"daemon_unreachable","version":"0.21.0"})"},
      {Error::wrap("ping", daemon::failure({"", "quiet", false, ""})),
       R"({"daemon":"down","edition":"external","ok":true,"reason":"daemon","version":"0.21.0"})"},
      {ErrDeadline, R"({"daemon":"down","edition":"external","ok":true,"reason":"daemon","version":"0.21.0"})"},
  };
  for (const Case& c : cases) {
    b.with_daemon(std::make_shared<FakeDaemon>(c.err));
    main_door = b.server->front();
    auto rec = serve(main_door, net::make_request("GET", "/healthz"));
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body, c.body + "\n");
    EXPECT_EQ(rec.sent_headers.value("Access-Control-Allow-Origin"), "*");
  }
  EXPECT_EQ(b.requests_log(), "");  // /healthz is not an API call
}

TEST_F(Doors, MainRouter) {
  auto redirect = serve(main_door, phone("GET", "/api/sessions/a/../b?x=1", b.key));
  EXPECT_EQ(redirect.code(), 301);
  EXPECT_EQ(redirect.sent_headers.value("Location"), "/api/sessions/b?x=1");
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/api/sessions"}, {"DELETE", "/api/me"}, {"GET", "/api/sessions/"}, {"GET", "/api/me/"}}) {
    auto rec = serve(main_door, phone(method, target, b.key));
    EXPECT_EQ(rec.code(), 404) << method << " " << target;
    EXPECT_EQ(rec.body, "404 page not found\n");
    EXPECT_EQ(rec.sent_headers.value("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(serve(main_door, net::make_request("HEAD", "/healthz")).code(), 200);
  auto root = serve(main_door, net::make_request("GET", "/"));
  EXPECT_EQ(root.sent_headers.value("Cache-Control"), "no-cache");
  EXPECT_EQ(root.sent_headers.value("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(b.process_log().find("msg=http method=PUT path=/api/sessions status=404"), std::string::npos);
  // Unmatched calls reach the catch-all "/" route; the browser client's own paths are no API calls.
  EXPECT_NE(b.requests_log().find("PUT / 404 code=- device=- via=loopback"), std::string::npos);
  EXPECT_NE(b.requests_log().find("GET / 404"), std::string::npos);  // GET /api/me/
  EXPECT_EQ(b.requests_log().find("GET / 501"), std::string::npos);  // GET / itself
}

TEST_F(Doors, ReachWithThePairingKey) {
  b.server->groups.set(std::make_shared<Paths>(
      Paths::Deps{.lan = "http://192.168.1.5:8787", .tunnel = {}, .manager = {}, .guards = nullptr}));
  main_door = b.server->front();
  auto rec = serve(main_door, phone("GET", "/api/reach", b.key));
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body, "{\"lan\":\"http://192.168.1.5:8787\",\"prefer\":\"lan\",\"tunnel\":null}\n");
  auto refused = serve(main_door, phone("GET", "/api/reach", "not-the-key"));
  EXPECT_EQ(refused.code(), 401);
  std::string lines = b.requests_log();
  EXPECT_NE(lines.find("GET /api/reach 200 code=- device=legacy via=loopback ms="), std::string::npos);
  EXPECT_NE(lines.find("GET /api/reach 401 code=phone_removed device=- via=loopback ms="), std::string::npos);
  EXPECT_NE(b.process_log().find("msg=http method=GET path=/api/reach status=200"), std::string::npos);
  EXPECT_EQ(lines.find(b.key), std::string::npos);
  EXPECT_EQ(b.process_log().find(b.key), std::string::npos);
}

// A LAN caller is an insider only when it is a peer on one of the Mac's links and its
// connection arrived on one of the Mac's LAN addresses; anything else goes outside.
TEST_F(Doors, LanCallers) {
  Server& s = *b.server;
  s.own_lan = [](const std::string& a) { return a == "192.168.1.5" || a == "fe80::5"; };
  s.peer_on_link = [](const std::string& a) { return a.rfind("192.168.1.", 0) == 0; };
  s.self_address = [](const std::string& a) { return a == "192.168.1.5"; };
  s.zone_interface = [](const std::string& zone) -> Result<NetInterface> {
    if (zone == "en0") return NetInterface{"en0", IFF_UP | IFF_BROADCAST};
    if (zone == "utun3") return NetInterface{"utun3", IFF_UP | IFF_POINTOPOINT};
    if (zone == "en7") return NetInterface{"en7", 0};  // down
    return fail("no such interface");
  };
  main_door = s.front();
  struct Case {
    std::string name, remote, local, proxy;
    bool inside;
  };
  const Case cases[] = {
      {"peer on the Wi-Fi", "192.168.1.20:50000", "192.168.1.5:8787", "", true},
      {"mapped peer", "[::ffff:192.168.1.20]:50000", "[::ffff:192.168.1.5]:8787", "", true},
      {"arrived on a VPN address", "192.168.1.20:50000", "10.8.0.1:8787", "", false},
      {"no local address", "192.168.1.20:50000", "", "", false},
      {"local address unreadable", "192.168.1.20:50000", "somewhere", "", false},
      {"peer off the link", "172.16.0.9:50000", "192.168.1.5:8787", "", false},
      {"the Mac's own address", "192.168.1.5:50000", "192.168.1.5:8787", "", false},
      {"multicast", "224.0.0.251:5353", "192.168.1.5:8787", "", false},
      {"unspecified", "0.0.0.0:1", "192.168.1.5:8787", "", false},
      {"link-local without a zone", "[fe80::9]:1", "[fe80::5]:8787", "", false},
      {"link-local on the Wi-Fi", "[fe80::9%en0]:1", "[fe80::5%en0]:8787", "", true},
      {"link-local on a tunnel", "[fe80::9%utun3]:1", "[fe80::5%en0]:8787", "", false},
      {"link-local on a down link", "[fe80::9%en7]:1", "[fe80::5%en0]:8787", "", false},
      {"link-local on an unknown zone", "[fe80::9%zz]:1", "[fe80::5%en0]:8787", "", false},
      {"not an address", "phone.local:50000", "192.168.1.5:8787", "", false},
      {"peer on the Wi-Fi behind a proxy", "192.168.1.20:50000", "192.168.1.5:8787", "X-Forwarded-Host", false},
  };
  for (const Case& c : cases) {
    net::Request r = phone("GET", "/api/sessions", b.key);
    r.remote_addr = c.remote;
    r.local_addr = c.local;
    if (!c.proxy.empty()) r.headers.set(c.proxy, "tolvo.example");
    EXPECT_EQ(s.insider(r), c.inside) << c.name;
    EXPECT_EQ(s.outsider(r), !c.inside) << c.name;
    auto rec = serve(main_door, std::move(r));
    // Insiders meet the route table (a not-built handler behind auth); outsiders the gate.
    EXPECT_EQ(rec.code(), c.inside ? 501 : 403) << c.name;
    EXPECT_EQ(rec.sent_headers.value("X-Pelk-Error"), c.inside ? "" : "wifi_only") << c.name;
  }
  // Whatever the caller, a request that went through the outside handler is an outsider.
  net::Request marked = net::make_request("GET", "/healthz");
  ASSERT_FALSE(s.outsider(marked));
  net::Recorder sink;
  s.outside()(sink, marked);
  EXPECT_TRUE(s.outsider(marked));
}

// The Mac's own programs' routes answer everyone else with the plain 404 of an unknown path,
// also while their handlers are not built; the direct-link door is absent without its hook.
TEST_F(Doors, LocalRoutesKeepTheirGuards) {
  Server& s = *b.server;
  s.local_key = std::string(64, '7');
  s.own_lan = [](const std::string& a) { return a == "192.168.1.5"; };
  s.peer_on_link = [](const std::string&) { return true; };
  s.self_address = [](const std::string&) { return false; };
  main_door = s.front();
  struct Case {
    std::string method, target, remote, key;
    int status;
  };
  const std::string key = s.local_key;
  const std::string lan = "192.168.1.20:50000";
  const Case cases[] = {
      {"GET", "/companion/status", "127.0.0.1:1", key, 501},
      {"GET", "/companion/status", "127.0.0.1:1", "", 404},
      {"GET", "/companion/status", "127.0.0.1:1", key + "x", 404},
      {"GET", "/companion/status?k=" + key, "127.0.0.1:1", "", 404},
      {"GET", "/companion?k=" + key, "127.0.0.1:1", "", 501},
      {"GET", "/companion/status", lan, key, 404},
      {"POST", "/companion/accounts/a1/key", lan, key, 404},
      {"GET", "/local", "127.0.0.1:1", "", 404},
      {"GET", "/local/setup", lan, key, 404},
      {"POST", "/local/joins/j1/approve", "127.0.0.1:1", key, 501},
      {"GET", "/setup", "127.0.0.1:1", "", 501},
      {"GET", "/setup", lan, key, 404},
      {"POST", "/local/ticket/redeem", "127.0.0.1:1", "", 501},
      {"POST", "/local/ticket/redeem", lan, "", 404},
      {"GET", "/v1/stream", "127.0.0.1:1", key, 404},
      {"GET", "/v1/stream", lan, "", 404},
  };
  for (const Case& c : cases) {
    net::Request r = net::make_request(c.method, c.target);
    r.remote_addr = c.remote;
    r.local_addr = "192.168.1.5:8787";
    r.host = "127.0.0.1:8787";  // as the Mac's own programs address the bridge
    if (!c.key.empty()) r.headers.set("X-Pelk-Local", c.key);
    ASSERT_TRUE(s.insider(r)) << c.target;
    auto rec = serve(main_door, std::move(r));
    EXPECT_EQ(rec.code(), c.status) << c.method << " " << c.target << " from " << c.remote;
    if (c.status == 404) {
      EXPECT_EQ(rec.body, "404 page not found\n") << c.target;
      EXPECT_EQ(rec.sent_headers.value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // The outside door's direct-link door is just as absent.
  net::Request out = net::make_request("GET", "/v1/stream");
  out.remote_addr = "203.0.113.9:5";
  auto rec = serve(tunnel_door, std::move(out));
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body, "404 page not found\n");
}

TEST_F(Doors, FaultInHandlerIsAnswered) {
  std::vector<std::string> panics;
  b.server->on_panic = [&](std::exception_ptr e, const std::string& method, const std::string& path) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      panics.push_back(std::string(x.what()) + " " + method + " " + path);
    } catch (...) {
      panics.push_back("other " + method + " " + path);
    }
  };
  auto h = b.server->log([](net::ResponseWriter&, net::Request&) { throw std::runtime_error("boom"); });
  net::Recorder rec;
  net::Request r = net::make_request("GET", "/api/sessions/abcdefgh12");
  h(rec, r);
  EXPECT_EQ(rec.code(), 500);
  EXPECT_NE(rec.body.find("\"error\":\"internal\""), std::string::npos);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0], "boom GET /api/sessions/{id}");
  EXPECT_NE(b.process_log().find("status=500"), std::string::npos);

  // A fault after the answer started leaves the answer as it was.
  auto late = b.server->log([](net::ResponseWriter& w, net::Request&) {
    w.write("partial");
    throw 7;
  });
  net::Recorder rec2;
  net::Request r2 = net::make_request("GET", "/x");
  late(rec2, r2);
  EXPECT_EQ(rec2.code(), 200);
  EXPECT_EQ(rec2.body, "partial");
  EXPECT_EQ(panics.size(), 2u);
}

TEST_F(Doors, SilentHandlerLogs200) {
  auto h = b.server->log([](net::ResponseWriter&, net::Request&) {});
  net::Recorder rec;
  net::Request r = net::make_request("GET", "/api/x?secret=1");
  h(rec, r);
  EXPECT_NE(b.process_log().find("msg=http method=GET path=/api/x status=200"), std::string::npos);
  EXPECT_EQ(b.process_log().find("secret"), std::string::npos);
  EXPECT_NE(b.requests_log().find("GET - 200 code=- device=- via=loopback"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::httpapi

namespace tolvo::httpapi {
namespace {

// The Mac's own pages and the companion's pairing routes take only a call made on this Mac:
// the key in its header, a Host that names the loopback (a page of another site reaching the
// bridge through a name of its own fails), an Origin of that Host, and no header of a relayed
// or join call. The companion's other routes keep the looser local guard by design, which
// also takes the key in the header only.
TEST(SetupGuard, WhoPasses) {
  Server s;
  s.local_key = std::string(64, 'a');
  const std::string key = s.local_key;
  struct Case {
    std::string name, remote, host, header, query, origin, extra;
    bool mac, setup, local;
  };
  const std::string me = "127.0.0.1:1", lan = "192.168.1.9:1", host = "127.0.0.1:8787";
  const Case cases[] = {
      {"key in the header", me, host, key, "", "", "", true, true, true},
      {"key in the query only", me, host, "", key, "", "", true, false, false},
      {"no key", me, host, "", "", "", "", true, false, false},
      {"wrong key", me, host, key.substr(1) + "b", "", "", "", true, false, false},
      {"localhost", me, "localhost:8787", key, "", "", "", true, true, true},
      {"localhost in capitals", me, "LOCALHOST:8787", key, "", "", "", true, true, true},
      {"bracketed IPv6 loopback", me, "[::1]:8787", key, "", "", "", true, true, true},
      {"loopback literal without a port", me, "127.3.4.5", key, "", "", "", true, true, true},
      {"foreign host", me, "evil.example:8787", key, "", "", "", false, false, true},
      {"a name that resolves to loopback", me, "localtest.me", key, "", "", "", false, false, true},
      {"no host", me, "", key, "", "", "", false, false, true},
      {"origin of the same host", me, host, key, "", "http://" + host, "", true, true, true},
      {"origin naming localhost for 127.0.0.1", me, host, key, "", "http://localhost:8787", "", true, false, true},
      {"foreign origin", me, host, key, "", "http://evil.example", "", true, false, true},
      {"https origin", me, host, key, "", "https://" + host, "", true, false, true},
      {"channel header, even empty", me, host, key, "", "", "X-Pelk-Channel", false, false, true},
      {"channel key header", me, host, key, "", "", "X-Pelk-Channel-Key", false, false, true},
      {"join header", me, host, key, "", "", "X-Pelk-Join", false, false, true},
      {"from the LAN", lan, host, key, "", "", "", false, false, false},
      {"through a proxy", me, host, key, "", "", "X-Forwarded-For", false, false, false},
  };
  for (const Case& c : cases) {
    net::Request r = net::make_request("POST", c.query.empty() ? "/local/ticket" : "/local/ticket?k=" + c.query);
    r.remote_addr = c.remote;
    r.host = c.host;
    if (!c.header.empty()) r.headers.set("X-Pelk-Local", c.header);
    if (!c.origin.empty()) r.headers.set("Origin", c.origin);
    if (!c.extra.empty()) r.headers.set(c.extra, c.extra == "X-Forwarded-For" ? "10.0.0.5" : "");
    EXPECT_EQ(from_this_mac(r), c.mac) << c.name;
    net::Recorder setup, owner, local;
    EXPECT_EQ(s.setup_guard(setup, r), c.setup) << c.name;
    EXPECT_EQ(s.owner_setup_guard(owner, r), c.setup) << c.name;
    EXPECT_EQ(s.local_guard(local, r), c.local) << c.name;
    for (const net::Recorder* rec : {&setup, &owner}) {
      if (c.setup) {
        EXPECT_FALSE(rec->wrote_header()) << c.name;
      } else {
        EXPECT_EQ(rec->code(), 404) << c.name;
        EXPECT_EQ(rec->body, "404 page not found\n") << c.name;
      }
    }
  }

  // The owner-setup guard also wants a local key of 64 hexadecimal digits; without any key
  // nothing passes either guard.
  for (const std::string& weak : {std::string("short-key"), std::string(64, 'g'), std::string()}) {
    Server w;
    w.local_key = weak;
    net::Request r = net::make_request("POST", "/local/owner-setup");
    r.host = "127.0.0.1:8787";
    r.headers.set("X-Pelk-Local", weak);
    net::Recorder a, b;
    EXPECT_EQ(w.setup_guard(a, r), !weak.empty()) << weak;
    EXPECT_FALSE(w.owner_setup_guard(b, r)) << weak;
    EXPECT_EQ(b.code(), 404);
  }
}

// Through the route table: each unbuilt local row stands behind the guard its handler will
// start with.
TEST_F(Doors, UnbuiltLocalRowsTakeTheirHandlersGuards) {
  Server& s = *b.server;
  s.local_key = std::string(64, '7');
  main_door = s.front();
  const std::string key = s.local_key;
  struct Case {
    std::string method, target, host, header, origin;
    int status;
  };
  const std::string host = "127.0.0.1:8787", foreign = "evil.example:8787";
  const Case cases[] = {
      {"POST", "/local/ticket", host, key, "", 501},
      {"POST", "/local/ticket?k=" + key, host, "", "", 404},
      {"POST", "/local/ticket", foreign, key, "", 404},
      {"POST", "/local/ticket", host, key, "http://evil.example", 404},
      {"POST", "/companion/phone", host, key, "", 501},
      {"POST", "/companion/phone?k=" + key, host, "", "", 404},
      {"POST", "/local/owner-setup", host, key, "", 501},
      {"POST", "/companion/phone/role", foreign, key, "", 404},
      {"POST", "/local/devices/extend?k=" + key, host, "", "", 404},
      {"GET", "/companion/status?k=" + key, host, "", "", 404},
      {"GET", "/companion?k=" + key, host, "", "", 501},
      {"GET", "/companion/status", foreign, key, "", 501},
      {"GET", "/setup", "localhost:8787", "", "", 501},
      {"GET", "/setup", foreign, key, "", 404},
      {"POST", "/local/ticket/redeem", host, "", "http://" + host, 501},
      {"POST", "/local/ticket/redeem", host, "", "http://evil.example", 404},
      {"GET", "/local?k=" + key, "localhost:8787", "", "", 501},
      {"GET", "/local", foreign, key, "", 404},
  };
  for (const Case& c : cases) {
    net::Request r = net::make_request(c.method, c.target);
    r.host = c.host;
    if (!c.header.empty()) r.headers.set("X-Pelk-Local", c.header);
    if (!c.origin.empty()) r.headers.set("Origin", c.origin);
    auto rec = serve(main_door, std::move(r));
    EXPECT_EQ(rec.code(), c.status) << c.method << " " << c.target << " host " << c.host << " origin " << c.origin;
    if (c.status == 404) {
      EXPECT_EQ(rec.body, "404 page not found\n") << c.target;
    }
  }
  // The join header keeps a setup call out even with everything else right.
  net::Request join = net::make_request("GET", "/local/setup");
  join.host = host;
  join.headers.set("X-Pelk-Local", key);
  join.headers.set("X-Pelk-Join", "");
  EXPECT_EQ(serve(main_door, std::move(join)).code(), 404);
}

}  // namespace
}  // namespace tolvo::httpapi
