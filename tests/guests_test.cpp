// A guest's end date on a running bridge: the extend routes over the relay channel stand-in
// and from the Mac itself, and the sweep that removes an ended guest at start.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/harness.hpp"

namespace tolvo::test {
namespace {

using json = nlohmann::json;

const std::string kSecret(64, 'c');

struct Phones {
  std::string owner, member, guest;  // tokens
  std::string owner_id, guest_id, short_guest_id;
  std::string short_guest;
};

// What the relay agent replays from a phone's encrypted channel.
net::Headers channel(const std::string& token) { return channel_headers(kSecret, token); }

std::optional<pair::Device> device(const fs::path& dir, const std::string& id) {
  auto k = pair::Keeper::load(dir, "");
  if (!k) return std::nullopt;
  for (const auto& d : (*k)->device_store().list()) {
    if (d.id == id) return d;
  }
  return std::nullopt;
}

class GuestsServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVO_TEST_HOOKS) GTEST_SKIP() << "built without test hooks";
    auto k = pair::Keeper::load(data.path(), "");
    ASSERT_TRUE(k.has_value());
    auto owner = (*k)->device_store().add_device("Owner phone", "owner");
    auto member = (*k)->device_store().add_device("Member phone", "member");
    ends = std::chrono::floor<std::chrono::seconds>(pair::Clock::now()) + std::chrono::hours(2);
    auto guest =
        (*k)->guest_store().add_guest("Visitor", pair::Guest{.projects = {"proj-a"}, .sessions = {}, .mode = "watch", .ends = ends});
    auto brief =
        (*k)->guest_store().add_guest("Brief visitor", pair::Guest{.projects = {"proj-a"},
                                                     .sessions = {},
                                                     .mode = "watch",
                                                     .ends = pair::Clock::now() + std::chrono::milliseconds(300)});
    ASSERT_TRUE(owner && member && guest && brief);
    p = {owner->token, member->token, guest->token, owner->device.id, guest->device.id, brief->device.id, brief->token};
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the brief guest has ended
    auto b = Bridge::start({.env = {"TOLVO_TEST_CHANNEL_SECRET=" + kSecret}, .dir = data.path()});
    ASSERT_TRUE(b.has_value()) << b.error().message();
    bridge = std::move(*b);
  }

  net::ClientResponse extend(const net::Headers& h, const std::string& body, std::string path = "/api/devices/extend") {
    auto r = bridge->call("POST", path, body, h);
    EXPECT_TRUE(r.has_value());
    return r ? *r : net::ClientResponse{};
  }

  TempDir data{"guests-serve"};
  pair::Clock::time_point ends;
  Phones p;
  std::unique_ptr<Bridge> bridge;
};

TEST_F(GuestsServe, ExtendRoutes) {
  auto body = [](const std::string& id, const std::string& ends) { return json{{"id", id}, {"ends", ends}}.dump(); };
  std::string sooner = timefmt::rfc3339_seconds(ends - std::chrono::hours(1));
  net::Headers plain;
  plain.set("X-Pelk-Mobile", "1");
  plain.set("Authorization", "Bearer " + p.owner);

  struct Case {
    std::string name;
    net::Headers headers;
    std::string body;
    int status;
    std::string error, message;
  };
  const Case cases[] = {
      {"member", channel(p.member), body(p.guest_id, sooner), 403, "forbidden",
       "only the owner can change a guest's end date"},
      {"guest", channel(p.guest), body(p.guest_id, sooner), 403, "forbidden",
       "A guest cannot do this on this computer."},
      {"owner without the channel", plain, body(p.guest_id, sooner), 403, "forbidden",
       "Change a guest's end date from the app with the encrypted link on, or on this Mac's Wi-Fi."},
      {"not json", channel(p.owner), "{id", 400, "bad_request", "bad body"},
      {"wrong type", channel(p.owner), R"({"id":5,"ends":"x"})", 400, "bad_request", "bad body"},
      {"date only", channel(p.owner), body(p.guest_id, "2030-01-01"), 400, "bad_request",
       "ends must be a date and time (RFC 3339)"},
      {"no such phone", channel(p.owner), body("nobody", sooner), 404, "not_found", "no phone with that id"},
      {"not a guest", channel(p.owner), body(p.owner_id, sooner), 409, "not_guest",
       "Only a guest's access has an end date."},
      {"past", channel(p.owner), body(p.guest_id, "2001-01-01T00:00:00Z"), 400, "bad_request",
       "The new end date must be in the future."},
  };
  for (const Case& c : cases) {
    auto r = extend(c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    auto j = json::parse(r.body, nullptr, false);
    EXPECT_EQ(j.value("error", ""), c.error) << c.name;
    EXPECT_EQ(j.value("message", ""), c.message) << c.name;
  }
  EXPECT_EQ(device(data.path(), p.guest_id)->guest->ends, ends);  // no refusal changed it

  // Shorter, over the channel, with trailing bytes and padding the route ignores.
  auto r =
      extend(channel(p.owner), json{{"id", " " + p.guest_id + " "}, {"ends", " " + sooner + " "}}.dump() + "trailing");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(device(data.path(), p.guest_id)->guest->ends, ends - std::chrono::hours(1));

  // From the Mac itself with the local key, an end given with a zone offset.
  std::string offset = timefmt::rfc3339_seconds(ends + std::chrono::hours(3));
  offset = offset.substr(0, offset.size() - 1) + "+02:00";
  auto local = extend(bridge->local_headers(), body(p.guest_id, offset), "/local/devices/extend");
  EXPECT_EQ(local.status, 204) << local.body;
  EXPECT_EQ(device(data.path(), p.guest_id)->guest->ends, ends + std::chrono::hours(1));
  auto no_key = extend({}, body(p.guest_id, sooner), "/local/devices/extend");
  EXPECT_EQ(no_key.status, 404);
  EXPECT_EQ(no_key.body, "404 page not found\n");
}

TEST_F(GuestsServe, SweepRemovesEndedGuestsAtStart) {
  // The first sweep runs as the task starts: the brief guest's device goes from the files.
  EXPECT_TRUE(
      tolvo::testing::wait_until([&] { return !device(data.path(), p.short_guest_id); }, std::chrono::seconds(5)));
  auto r = bridge->get("/api/me", channel(p.short_guest));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->headers.value("X-Pelk-Error"), "access_ended");
  EXPECT_EQ(json::parse(r->body).value("error", ""), "access_ended");
  EXPECT_TRUE(device(data.path(), p.guest_id).has_value());  // a guest whose time runs stays
}

}  // namespace
}  // namespace tolvo::test
