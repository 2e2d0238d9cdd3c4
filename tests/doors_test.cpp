// The doors of a running `tolvo serve`: who is an outsider, what the outside door answers,
// the local routes' plain 404, the phone refusals, the owner's reach answer, the request log
// and the router's own answers.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/strings.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

net::Headers headers(const Pairs& pairs) {
  net::Headers h;
  for (const auto& [k, v] : pairs) h.add(k, v);
  return h;
}

using tolvo::testing::read_file;

constexpr const char* kPlain404 = "404 page not found\n";
constexpr const char* kWifiText =
    "This Mac's own page works only on its Wi-Fi. Away from it, use Tolvo Mobile or the Tolvo browser client.";

// One bridge for the whole suite: every case here only reads.
class Doors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto b = Bridge::start();
    ASSERT_TRUE(b) << b.error().message();
    bridge_ = std::move(*b);
  }
  static void TearDownTestSuite() { bridge_.reset(); }
  void SetUp() override {
    if (!bridge_) GTEST_FAIL() << "the bridge did not start";
  }

  static Bridge& b() { return *bridge_; }
  static std::string pairing_key() { return std::string(str::trim(read_file(b().dir() / "key"))); }
  static net::ClientResponse call(const std::string& method, const std::string& path, const Pairs& h = {},
                                  bool tunnel = false) {
    auto r = b().call(method, path, {}, headers(h), tunnel ? b().port() + 1 : 0);
    EXPECT_TRUE(r) << method << " " << path << ": " << (r ? "" : r.error().message());
    return r ? *r : net::ClientResponse{};
  }

  static inline std::unique_ptr<Bridge> bridge_;
};

// Any proxy header makes a caller an outsider, and the tunnel door has only outsiders: they
// get the browser client, the health check and nothing of the API.
TEST_F(Doors, OutsideDoor) {
  struct Case {
    std::string name, method, path;
    Pairs headers;
    bool tunnel;
    int status;
    std::string body;  // exact when set
  };
  const std::string key = pairing_key();
  const Case cases[] = {
      {"forwarded owner", "GET", "/api/reach",
       {{"X-Forwarded-For", "198.51.100.4"}, {"X-Pelk-Mobile", "1"}, {"Authorization", "Bearer " + key}}, false, 403,
       ""},
      {"cloudflare ray", "GET", "/api/sessions", {{"Cf-Ray", "8a1b"}}, false, 403, ""},
      {"forwarded, lower-case name", "POST", "/api/pair", {{"x-real-ip", "10.0.0.5"}}, false, 403, ""},
      {"tunnel door", "GET", "/api", {}, true, 403, ""},
      {"tunnel door owner", "GET", "/api/reach", {{"X-Pelk-Mobile", "1"}, {"Authorization", "Bearer " + key}}, true,
       403, ""},
      {"health from outside", "GET", "/healthz", {{"X-Forwarded-Proto", "https"}}, false, 200, ""},
      {"health through the tunnel", "GET", "/healthz", {}, true, 200, ""},
      {"post to health", "POST", "/healthz", {}, true, 404, kPlain404},
      {"not the api", "GET", "/apix", {{"Forwarded", "for=1.2.3.4"}}, false, 404, kPlain404},
      {"local route from outside", "GET", "/companion/status", {{"X-Real-IP", "10.0.0.5"}}, false, 404, kPlain404},
      {"direct link, no upgrade", "GET", "/v1/stream", {}, true, 426,
       "{\"error\":\"bad_request\",\"message\":\"expected websocket\"}\n"},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.path, c.headers, c.tunnel);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
    if (c.status == 200) {
      EXPECT_NE(r.body.find("\"ok\":true"), std::string::npos) << c.name;
    }
    if (c.status != 403) continue;
    // The "wifi_only" refusal: its keys in order, its headers, and a length that fits.
    EXPECT_EQ(r.headers.value("X-Pelk-Error"), "wifi_only") << c.name;
    EXPECT_EQ(r.headers.value("Content-Type"), "application/json") << c.name;
    EXPECT_EQ(r.headers.value("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.headers.value("Content-Length"), std::to_string(r.body.size())) << c.name;
    std::string head = std::string("{\"error\":\"wifi_only\",\"message\":\"") + kWifiText + "\"";
    EXPECT_EQ(r.body.substr(0, head.size()), head) << c.name;
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (j.contains("app")) {
      EXPECT_TRUE(j["app"].get<std::string>().ends_with("/app/")) << r.body;
    }
  }
  // HEAD is served like GET on the outside door too.
  EXPECT_EQ(call("HEAD", "/healthz", {}, true).status, 200);
}

// Local routes are for this Mac's own programs: any other caller, and a loopback caller
// without the right local key, gets the same plain 404 as an unknown path. The key in the
// address counts only for the two pages a browser opens.
TEST_F(Doors, LocalGuards) {
  const std::string key = b().local_key();
  ASSERT_EQ(key.size(), 64u);
  struct Case {
    std::string method, path;
    Pairs headers;
    bool refused;
  };
  const Case cases[] = {
      {"GET", "/companion/status", {}, true},
      {"GET", "/companion/status", {{"X-Pelk-Local", key.substr(1)}}, true},
      {"GET", "/companion/status", {{"X-Pelk-Local", "x" + key}}, true},
      {"GET", "/companion/status", {{"X-Pelk-Local", std::string(64, '0')}}, true},
      {"GET", "/companion/status", {{"X-Pelk-Local", key}, {"X-Forwarded-For", "127.0.0.1"}}, true},
      {"POST", "/local/revoke", {}, true},
      {"GET", "/local/invites", {{"X-Pelk-Local", "wrong"}}, true},
      {"GET", "/companion/status", {{"X-Pelk-Local", key}}, false},
      {"GET", "/companion/status?k=" + key, {}, true},
      {"GET", "/local/invites?k=" + key, {}, true},
      {"GET", "/companion/accounts?k=" + key, {}, true},
      {"GET", "/local/invites", {{"X-Pelk-Local", key}}, false},
      {"GET", "/companion?k=" + key, {}, false},
      {"GET", "/local?k=" + key, {}, false},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.path, c.headers);
    std::string name = c.method + " " + c.path + (c.headers.empty() ? "" : " " + c.headers.front().first);
    if (c.refused) {
      EXPECT_EQ(r.status, 404) << name;
      EXPECT_EQ(r.body, kPlain404) << name;
      EXPECT_EQ(r.headers.value("Content-Type"), "text/plain; charset=utf-8") << name;
      EXPECT_EQ(r.body.find(key), std::string::npos);
    } else {
      EXPECT_NE(r.status, 404) << name;
    }
  }
}

// The refusals of phone routes, in the order the checks run, with their exact texts.
TEST_F(Doors, AuthRefusals) {
  const std::string key = pairing_key();
  const std::string removed =
      "This Mac does not know this phone: it was removed here, or never approved. Ask this Mac to approve this phone.";
  const std::string channel = "This call came over another device's encrypted link.";
  struct Case {
    std::string name;
    Pairs headers;
    std::string code, message;
  };
  const Case cases[] = {
      {"no client header", {{"Authorization", "Bearer " + key}}, "client_header", "missing client header"},
      {"client header true", {{"X-Pelk-Mobile", "true"}, {"Authorization", "Bearer " + key}}, "client_header",
       "missing client header"},
      {"join call", {{"X-Pelk-Mobile", "1"}, {"X-Pelk-Join", "1"}, {"Authorization", "Bearer " + key}}, "channel_key",
       channel},
      {"two channel values",
       {{"X-Pelk-Mobile", "1"},
        {"X-Pelk-Channel", "a"},
        {"X-Pelk-Channel", "b"},
        {"Authorization", "Bearer " + key}},
       "channel_key", channel},
      {"two channel keys",
       {{"X-Pelk-Mobile", "1"},
        {"X-Pelk-Channel-Key", "a"},
        {"X-Pelk-Channel-Key", "b"},
        {"Authorization", "Bearer " + key}},
       "channel_key", channel},
      {"unknown token", {{"X-Pelk-Mobile", "1"}, {"Authorization", "Bearer 00ff"}}, "phone_removed", removed},
      {"lower-case scheme", {{"X-Pelk-Mobile", "1"}, {"Authorization", "bearer " + key}}, "signed_out",
       "ask this Mac to approve this phone"},
      {"no token", {{"X-Pelk-Mobile", "1"}}, "signed_out", "ask this Mac to approve this phone"},
      {"unknown cookie", {{"X-Pelk-Mobile", "1"}, {"Cookie", "pelk_mobile=" + key}}, "signed_out",
       "ask this Mac to approve this phone"},
  };
  for (const Case& c : cases) {
    auto r = call("GET", "/api/me", c.headers);
    EXPECT_EQ(r.status, 401) << c.name;
    EXPECT_EQ(r.headers.value("Content-Type"), "application/json") << c.name;
    EXPECT_FALSE(r.headers.has("X-Pelk-Error")) << c.name;
    nlohmann::ordered_json want;
    want["error"] = c.code;
    want["message"] = c.message;
    EXPECT_EQ(r.body, want.dump() + "\n") << c.name;
  }
}

// The pairing key itself is the owner's token; the reach answer, the request log lines for it
// and for refusals, and the log's mode; no secret reaches a log.
TEST_F(Doors, ReachAndTheRequestLog) {
  const std::string key = pairing_key();
  const std::string local = b().local_key();
  const Pairs owner{{"X-Pelk-Mobile", "1"}, {"Authorization", "Bearer " + key}};

  auto reach = call("GET", "/api/reach", owner);
  ASSERT_EQ(reach.status, 200) << reach.body;
  EXPECT_EQ(reach.headers.value("Content-Type"), "application/json");
  auto j = nlohmann::ordered_json::parse(reach.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << reach.body;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"lan", "prefer", "tunnel"}));
  EXPECT_TRUE(j["lan"].is_string());
  EXPECT_EQ(j["prefer"], "lan");
  EXPECT_TRUE(j["tunnel"].is_null());
  // Spaces around the token do not matter.
  Pairs padded{{"X-Pelk-Mobile", "1"}, {"Authorization", "Bearer   " + key + "  "}};
  EXPECT_EQ(call("GET", "/api/reach", padded).status, 200);

  EXPECT_EQ(call("GET", "/api/reach", {{"X-Pelk-Mobile", "1"}, {"Authorization", "Bearer nope"}}).status, 401);
  EXPECT_EQ(call("GET", "/api/reach", {{"X-Forwarded-For", "198.51.100.4"}}).status, 403);
  EXPECT_EQ(call("GET", "/api/reach", {}, true).status, 403);
  EXPECT_EQ(call("GET", "/api/sessions/acp-1234567/git?token=" + key, owner).status, 404);
  EXPECT_EQ(call("GET", "/api/me").status, 401);
  call("GET", "/healthz");
  call("GET", "/companion/status", {{"X-Pelk-Local", local}});

  const fs::path path = b().dir() / "requests.log";
  // Each call's line is queued after its answer is sent, by its own connection's thread, so
  // the lines may reach the log in any order and after the last answer: wait for all of them.
  const std::vector<std::string> want{
      " GET /api/reach 200 code=- device=legacy via=loopback ms=",
      " GET /api/reach 401 code=phone_removed device=- via=loopback ms=",
      " GET - 403 code=wifi_only device=- via=tunnel ms=",
      " GET - 403 code=wifi_only device=- via=loopback ms=",  // tunnel door, no header
      " GET /api/sessions/{id}/git 404 code=not_found device=legacy via=loopback ms=",
      " GET /api/me 401 code=client_header device=- via=loopback ms=",
  };
  auto all_logged = [&] {
    const std::string text = read_file(path);
    for (const auto& w : want) {
      if (text.find(w) == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(tolvo::testing::wait_until(all_logged, std::chrono::seconds(5))) << read_file(path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = read_file(path);
  std::vector<std::string> lines;
  for (const std::string& l : str::split(text, '\n')) {
    if (!l.empty()) lines.push_back(l);
  }
  ASSERT_FALSE(lines.empty());
  auto has = [&](const std::string& part) {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& w : want) EXPECT_TRUE(has(w)) << w << "\n" << text;
  EXPECT_FALSE(has("/healthz")) << text;
  EXPECT_FALSE(has("/companion")) << text;
  for (const auto& l : lines) {
    // 2026-12-15T01:10:54.123Z METHOD ROUTE STATUS code= device= via= ms=
    auto f = str::split(l, ' ');
    ASSERT_EQ(f.size(), 8u) << l;
    EXPECT_EQ(f[0].size(), 24u) << l;
    EXPECT_EQ(f[0][10], 'T') << l;
    EXPECT_EQ(f[0][19], '.') << l;
    EXPECT_EQ(f[0].back(), 'Z') << l;
    EXPECT_TRUE(f[4].starts_with("code=") && f[5].starts_with("device=") && f[6].starts_with("via=") &&
                f[7].starts_with("ms="))
        << l;
  }
  EXPECT_EQ(text.find(key), std::string::npos);
  EXPECT_EQ(text.find(local), std::string::npos);
  EXPECT_EQ(b().out().find(key), std::string::npos);
  EXPECT_EQ(b().out().find(local), std::string::npos);
  EXPECT_EQ(b().err().find(key), std::string::npos);
  // The process log carries the templated path, never an id or a query.
  EXPECT_TRUE(b().wait_output("msg=http method=GET path=/api/sessions/{id}/git status=404")) << b().out();
}

// The router answers by itself only with redirects to clean paths; every unmatched method
// and path goes to the browser client's file server, never to a 405.
TEST_F(Doors, Router) {
  const Pairs owner{{"X-Pelk-Mobile", "1"}, {"Authorization", "Bearer " + pairing_key()}};
  struct Case {
    std::string method, path;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"GET", "/api//reach?x=1", 301, "/api/reach?x=1"},
      {"GET", "//healthz", 301, "/healthz"},
      {"PUT", "/api/sessions", 404, ""},
      {"DELETE", "/api/me", 404, ""},
      {"POST", "/api/reach", 404, ""},
      {"GET", "/api/sessions/", 404, ""},
      {"GET", "/api/me/", 404, ""},
      {"GET", "/no-such-file.js", 404, ""},
  };
  for (const Case& c : cases) {
    auto r = call(c.method, c.path, owner);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 301) {
      EXPECT_EQ(r.headers.value("Location"), c.location) << c.path;
    } else {
      EXPECT_EQ(r.body, kPlain404) << c.method << " " << c.path;
      EXPECT_FALSE(r.headers.has("Allow")) << c.method << " " << c.path;
      EXPECT_EQ(r.headers.value("X-Content-Type-Options"), "nosniff");
    }
  }
  auto head = call("HEAD", "/healthz");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  auto health = call("GET", "/healthz");
  EXPECT_EQ(health.headers.value("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(health.body.find("\"ok\":true"), std::string::npos);
}

}  // namespace
}  // namespace tolvo::test
