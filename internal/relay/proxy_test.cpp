#include <gtest/gtest.h>

#include "internal/relay/test_rig.hpp"

namespace tolvo::relay::test {
namespace {

struct Plain {
  Rig rig;
  std::shared_ptr<RelayEnd> r;
  int n = 0;
  Plain() {
    rig.start();
    r = rig.next();
    EXPECT_TRUE(r);
  }
  nlohmann::json call(std::string method, std::string path, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json req{{"t", "req"}, {"id", "r" + std::to_string(++n)}, {"method", method}, {"path", path}};
    for (auto& [k, v] : extra.items()) req[k] = v;
    r->send(req);
    for (;;) {
      auto res = r->text("res");
      if (res.is_null() || res["id"] == req["id"]) return res;
    }
  }
};

TEST(Plain, CallsThatMayNotPassAreAnswered404WithoutALocalCall) {
  Plain p;
  const std::pair<const char*, const char*> cases[] = {
      {"DELETE", "/api/echo"},        {"get", "/healthz"},     {"GET", "/other"},
      {"GET", "/api/../x"},           {"GET", "/api//x"},      {"GET", "/api/a\\b"},
      {"GET", "/api/relay-account"},  {"POST", "/api/relay-account/x"},
  };
  for (const auto& [m, path] : cases) {
    SCOPED_TRACE(std::string(m) + " " + path);
    auto res = p.call(m, path);
    EXPECT_EQ(res["status"], 404);
    EXPECT_FALSE(res.contains("body"));
  }
  EXPECT_TRUE(p.rig.api.seen().empty());
  // Only the exact path is held back.
  EXPECT_EQ(p.call("GET", "/api/relay-accounts")["status"], 404);
  EXPECT_EQ(p.rig.api.seen().size(), 1u);
}

TEST(Plain, KeyedPhonesMustUseTheirChannel) {
  Plain p;
  auto res = p.call("GET", "/healthz", {{"headers", {{"authorization", "Bearer tok-A"}}}});
  EXPECT_EQ(res["status"], 403);
  EXPECT_EQ(res["headers"]["content-type"], "application/json");
  EXPECT_EQ(nlohmann::json::parse(*fakephone::unb64(res["body"].get<std::string>()))["error"], "e2e_required");
  // Only the exact "Bearer " form names a device; the call then passes with its header.
  auto other = p.call("GET", "/healthz", {{"headers", {{"authorization", "bearer tok-A"}, {"cookie", "x"}}}});
  EXPECT_EQ(other["status"], 200);
  auto seen = p.rig.api.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].headers.value("Authorization"), "bearer tok-A");
  EXPECT_FALSE(seen[0].headers.has("Cookie"));
  EXPECT_FALSE(seen[0].headers.has("X-Pelk-Channel"));
  // The API tells a relayed call from one of this Mac's own by the loopback secret.
  EXPECT_EQ(seen[0].headers.value("X-Pelk-Relayed"), kSecret);
}

TEST(Plain, ThirtyTwoCallsAtOnceAndNoMore) {
  Plain p;
  for (int i = 1; i <= 32; ++i) {
    p.r->send({{"t", "req"}, {"id", "s" + std::to_string(i)}, {"method", "GET"}, {"path", "/api/slow"}, {"query", "ms=1500"}});
  }
  ASSERT_TRUE(testing::wait_until([&] { return p.rig.api.running == 32; }, 5s));
  auto extra = p.call("GET", "/healthz");
  EXPECT_EQ(extra["status"], 429);
  EXPECT_EQ(extra["headers"]["content-type"], "application/json");
  auto body = nlohmann::json::parse(*fakephone::unb64(extra["body"].get<std::string>()));
  EXPECT_EQ(body["error"], "too_many");
  EXPECT_EQ(body["message"], "too many calls at once");
  // Once the calls' tasks end, calls are taken again.
  ASSERT_TRUE(testing::wait_until([&] { return p.rig.api.running == 0; }, 5s));
  EXPECT_TRUE(testing::wait_until([&] { return p.call("GET", "/healthz")["status"] == 200; }, 2s));
}

TEST(Plain, SizesQueriesAndTypes) {
  Plain p;
  const size_t most = 524288;
  auto fits = p.call("POST", "/api/echo", {{"body", fakephone::b64(std::string(most, 'a'))}});
  EXPECT_EQ(fits["status"], 200);
  EXPECT_EQ(fakephone::unb64(fits["body"].get<std::string>())->size(), most);
  EXPECT_EQ(p.call("POST", "/api/echo", {{"body", fakephone::b64(std::string(most + 1, 'a'))}})["status"], 413);
  EXPECT_EQ(p.call("POST", "/api/echo", {{"body", "%%%"}})["status"], 413);

  auto exact = p.call("GET", "/api/sized", {{"query", "?n=" + std::to_string(most)}});
  EXPECT_EQ(exact["status"], 200);
  EXPECT_EQ(exact["headers"]["content-type"], "text/plain");
  auto over = p.call("GET", "/api/sized", {{"query", "n=" + std::to_string(most + 1)}});
  EXPECT_EQ(over["status"], 502);
  EXPECT_EQ(nlohmann::json::parse(*fakephone::unb64(over["body"].get<std::string>()))["error"], "too_large");

  auto empty = p.call("GET", "/api/empty");
  EXPECT_EQ(empty["status"], 204);
  EXPECT_FALSE(empty.contains("headers"));
  EXPECT_FALSE(empty.contains("body"));
}

TEST(Plain, AnUnusableLoopbackIsA502) {
  for (const char* lb : {"http://localhost:1", "https://127.0.0.1:1", "::"}) {
    SCOPED_TRACE(lb);
    Rig rig;
    rig.cfg.loopback = lb;
    rig.start();
    auto r = rig.next();
    ASSERT_TRUE(r);
    r->send({{"t", "req"}, {"id", "a"}, {"method", "GET"}, {"path", "/healthz"}});
    EXPECT_EQ(r->text("res")["status"], 502);
  }
}

}  // namespace
}  // namespace tolvo::relay::test
