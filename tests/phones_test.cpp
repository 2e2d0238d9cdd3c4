// A phone's own routes on a running bridge: its record, the device list and removal, pushes and
// sign-in by key, with devices made by the pairing keeper on the bridge's data folder and calls
// replayed the way the relay agent replays them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/httpapi/server.hpp"
#include "internal/pair/pair.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

const std::string kSecret(64, '6');

net::Headers over_channel(const std::string& token) { return channel_headers(kSecret, token); }

nlohmann::json json_of(const net::ClientResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }

struct Served {
  std::unique_ptr<Bridge> bridge;
  std::shared_ptr<pair::Keeper> keeper;
};

Served serve() {
  Served s;
  auto started = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret}});
  EXPECT_TRUE(started) << started.error().message();
  if (!started) return s;
  s.bridge = std::move(*started);
  auto k = pair::Keeper::load(s.bridge->dir(), "");
  EXPECT_TRUE(k) << k.error().message();
  if (k) s.keeper = *k;
  return s;
}

TEST(PhonesOnServe, DevicesAndRemoval) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  auto s = serve();
  ASSERT_TRUE(s.bridge && s.keeper);
  const Bridge& b = *s.bridge;
  auto owner = s.keeper->device_store().add_device("Owner phone", "owner");
  auto member = s.keeper->device_store().add_device("Member phone", "member");
  ASSERT_TRUE(owner && member);

  auto me = b.get("/api/me", over_channel(member->token));
  ASSERT_TRUE(me);
  EXPECT_EQ(json_of(*me)["id"], member->device.id);

  auto list = b.get("/api/devices", over_channel(owner->token));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;
  EXPECT_EQ(json_of(*list)["devices"].size(), 2u);

  auto removed = b.call("POST", "/api/devices/revoke", nlohmann::json{{"id", member->device.id}}.dump(),
                        over_channel(owner->token));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 204);
  EXPECT_FALSE(removed->headers.has("X-Pelk-Unlink-After"));
  auto after = b.get("/api/me", over_channel(member->token));
  ASSERT_TRUE(after);
  EXPECT_EQ(json_of(*after)["error"], "phone_removed");

  auto self = b.call("POST", "/api/devices/revoke", nlohmann::json{{"id", owner->device.id}}.dump(),
                     over_channel(owner->token));
  ASSERT_TRUE(self);
  EXPECT_EQ(self->status, 204);
  EXPECT_EQ(self->headers.value("X-Pelk-Unlink-After"), "1");
}

TEST(PhonesOnServe, PushesAndSignInByKey) {
  if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
  auto s = serve();
  ASSERT_TRUE(s.bridge && s.keeper);
  const Bridge& b = *s.bridge;
  auto phone = s.keeper->device_store().add_device("Pixel", "member");
  ASSERT_TRUE(phone);

  nlohmann::json reg{{"token", std::string(64, 'A')},
                     {"env", "production"},
                     {"key", crypto::base64_encode(std::string(32, 'k'))}};
  auto put = b.call("POST", "/api/push", reg.dump(), over_channel(phone->token));
  ASSERT_TRUE(put);
  EXPECT_EQ(put->body, "{\"ok\":true}\n");
  auto got = b.get("/api/push", over_channel(phone->token));
  ASSERT_TRUE(got);
  auto j = json_of(*got);
  EXPECT_TRUE(j["on"].get<bool>());
  EXPECT_EQ(j["token"], std::string(64, 'a'));
  EXPECT_EQ(got->body.find("key"), std::string::npos);
  // The same call from this Mac's own loopback, without the channel, is no private link.
  net::Headers plain;
  plain.add("X-Pelk-Mobile", "1");
  plain.add("Authorization", "Bearer " + phone->token);
  auto local = b.call("POST", "/api/push", reg.dump(), plain);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->status, 403);

  auto signed_in = b.call("POST", "/api/pair", nlohmann::json{{"key", phone->token + "\n"}}.dump());
  ASSERT_TRUE(signed_in);
  ASSERT_EQ(signed_in->status, 204) << signed_in->body;
  std::string cookie = signed_in->headers.value("Set-Cookie");
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);
  net::Headers browser;
  browser.add("X-Pelk-Mobile", "1");
  browser.add("Cookie", cookie.substr(0, cookie.find(';')));
  auto me = b.get("/api/me", browser);
  ASSERT_TRUE(me);
  EXPECT_EQ(json_of(*me)["id"], phone->device.id);

  // A token sent without "Bearer " is no token.
  net::Headers bare;
  bare.add("X-Pelk-Mobile", "1");
  bare.add("Authorization", phone->token);
  auto refused = b.get("/api/me", bare);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json_of(*refused)["error"], "signed_out");
}

}  // namespace
}  // namespace tolvo::test
