// The owners book, phones trusted through the Mac, and host grants.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "internal/pair/pair_testing.hpp"
#include "lib/base/time.hpp"
#include "lib/files/files.hpp"

namespace tolvo::pair {
namespace {
using namespace testing;
}  // namespace
}  // namespace tolvo::pair

namespace tolvo::pair {
namespace {

TEST(Owners, Book) {
  Data d;
  d.put("devices.json", json::array({row("o1", "owner", 'a', {{"created", "2025-01-02T03:04:05Z"}}),
                                     row("o2", "owner", 'b', {{"created", "yesterday"}}), row("m", "member", 'c'),
                                     row("r", "member", 'd', {{"replaces", "o1"}})}));
  auto k = d.open();
  EXPECT_TRUE(k->device_store().owner_since().empty()) << "no book yet";
  EXPECT_TRUE(k->device_store().new_owners().empty());
  ASSERT_TRUE(k->device_store().watch_owners());
  EXPECT_EQ(d.get("owners.json"),
            (json{{"owners", {{"o1", "2025-01-02T03:04:05Z"}, {"o2", "0001-01-01T00:00:00Z"}}}}));
  EXPECT_TRUE(k->device_store().new_owners().empty()) << "a seeded book reports nobody";

  Clock::time_point now = timefmt::parse_rfc3339("2026-05-06T07:08:09.5Z").value();
  k->set_clock([&] { return now; });
  ASSERT_TRUE(k->device_store().set_role("m", "owner"));
  auto fresh = k->device_store().new_owners();
  ASSERT_EQ(ids(fresh), std::vector<std::string>{"m"});
  EXPECT_EQ(k->device_store().owner_since().at("m"), "2026-05-06T07:08:09Z");
  EXPECT_TRUE(k->device_store().new_owners().empty()) << "reported once";

  // A reinstall that replaces an owner inherits its time through the chain, unreported.
  ASSERT_TRUE(k->device_store().set_role("r", "owner"));
  EXPECT_TRUE(k->device_store().new_owners().empty());
  EXPECT_EQ(k->device_store().owner_since().at("r"), "2025-01-02T03:04:05Z");

  ASSERT_TRUE(k->device_store().set_role("m", "member"));
  k->device_store().new_owners();
  EXPECT_FALSE(d.get("owners.json")["owners"].contains("m"));

  ASSERT_TRUE(k->push_store().set_push("o2", Push{std::string(64, 'a'), "sandbox", "k", true, true, "", std::nullopt}));
  EXPECT_EQ(k->push_store().other_owner_pushes("o2").size(), 0u);
  EXPECT_EQ(k->push_store().other_owner_pushes("o1").size(), 1u);

  // A book file with no owners is used as it is: every owner is new (r inherits o1's new time).
  d.put("owners.json", json{{"owners", json::object()}});
  auto other = d.open();
  ASSERT_TRUE(other->device_store().watch_owners());
  EXPECT_EQ(ids(other->device_store().new_owners()), (std::vector<std::string>{"o1", "o2"}));
  // One that is not a book is replaced by a seeded one.
  for (const char* bad : {"{}", "{\"owners\": null}", "not json", "{\"owners\": {\"x\": 1}}"}) {
    ASSERT_TRUE(files::write_atomic(d.dir / "owners.json", bad));
    auto seeded = d.open();
    ASSERT_TRUE(seeded->device_store().watch_owners());
    EXPECT_EQ(d.get("owners.json")["owners"].size(), 3u) << bad;
    EXPECT_TRUE(seeded->device_store().new_owners().empty()) << bad;
  }
}

}  // namespace
}  // namespace tolvo::pair

namespace tolvo::pair {
namespace {

TEST(Trusted, TheMacsListAndTheHostsOverlays) {
  json mac = json::array({row("m", "member", 'b'), row("o", "owner", 'a'),
                          row("u", "owner", 'c', {{"keyHash", std::string(64, 'A')}})});
  json guests = {{"key", "x"}, {"guests", {row("g", "guest", 'd')}}};
  auto made = trusted_for(mac.dump(), guests.dump());
  ASSERT_TRUE(made) << made.error().message();
  json t = json::parse(*made);
  ASSERT_EQ(t["devices"].size(), 1u);
  EXPECT_EQ(t["devices"][0], (json{{"id", "o"}, {"name", "Phone o"}, {"role", "owner"},
                                   {"keyHash", hash_of(token_of('a'))}, {"e2e", ""}}));
  std::vector<std::string> inherited = {hash_of(token_of('b')), hash_of(token_of('d'))};
  std::sort(inherited.begin(), inherited.end());
  EXPECT_EQ(t["inherited"], json(inherited));
  EXPECT_EQ(*trusted_for(" ", ""), "{\n  \"devices\": [],\n  \"inherited\": []\n}\n");

  // On the host: the Mac's owner is trusted, its member's copied record is not.
  Data d;
  json listed = t;
  listed["devices"].push_back(listed["devices"][0]);  // twice: the first counts
  listed["devices"].push_back(json{{"id", "x"}, {"name", "n"}, {"role", "member"}, {"keyHash", hash_of(token_of('e'))}, {"e2e", ""}});
  d.put("trusted.json", listed);
  d.put("devices.json", json::array({row("own", "owner", 'f'), row("m", "member", 'b'),
                                     json{{"id", "o"}, {"trusted", true}, {"lastSeen", "2026-01-01T00:00:00Z"}, {"pushToken", "aa"}},
                                     json{{"id", "gone"}, {"trusted", true}, {"lastSeen", "2026-01-01T00:00:00Z"}}}));
  auto k = d.open();
  EXPECT_EQ(d.get("devices.json"),
            json::array({json{{"id", "o"}, {"trusted", true}, {"lastSeen", "2026-01-01T00:00:00Z"}, {"pushToken", "aa"}},
                         row("own", "owner", 'f')}))
      << "the overlay only, and no row for what the Mac no longer lists";
  auto list = k->device_store().list();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"o", "own"}));
  EXPECT_TRUE(list[0].trusted);
  EXPECT_EQ(list[0].last_seen, "2026-01-01T00:00:00Z");
  EXPECT_EQ(k->push_store().push_of("o")->token, "aa");
  EXPECT_TRUE(k->device_store().lookup(token_of('a')));
  EXPECT_FALSE(k->device_store().lookup(token_of('b'))) << "an inherited key hash without a grant";

  EXPECT_TRUE(k->device_store().set_e2e("o", "NEW").error().is(ErrTrusted));
  EXPECT_TRUE(k->device_store().revoke_id("o").error().is(ErrTrusted));
  EXPECT_TRUE(k->device_store().make_owner("o").error().message() == "no phone with that id");
  EXPECT_TRUE(k->device_store().add_owner_if_none("x").error().is(ErrOwnerExists));

  // The Mac stops listing it: gone, with its overlay row.
  d.put("trusted.json", json{{"devices", json::array()}, {"inherited", json::array()}});
  k->reload();
  EXPECT_EQ(ids(k->device_store().list()), std::vector<std::string>{"own"});
  EXPECT_FALSE(k->device_store().lookup(token_of('a')));
  EXPECT_EQ(ids_in(d.get("devices.json")), std::vector<std::string>{"own"});
}

TEST(Host, GrantsAndHeldPhones) {
  Data d;
  d.put("devices.json", json::array({row("o", "owner", 'a'), row("m", "member", 'b'), row("n", "member", 'c'),
                                     row("g", "guest", 'd', {{"guest", guest_limits()}})}));
  auto k = d.open();
  EXPECT_EQ(k->device_store().list().size(), 4u) << "not a host: nothing held";
  EXPECT_EQ(k->host_store().reauthorize("m").error().message(), "no held phone with that name");
  ASSERT_TRUE(k->host_store().set_host());
  EXPECT_EQ(*files::read(d.dir / "host.json"), "{\"host\":true}\n");
  EXPECT_EQ(ids(k->device_store().list()), (std::vector<std::string>{"o", "g"}));
  EXPECT_EQ(ids(k->host_store().held()), (std::vector<std::string>{"m", "n"}));
  EXPECT_FALSE(k->device_store().lookup(token_of('b')));
  EXPECT_EQ(format_held(k->host_store().held()),
            "Held on this computer: no owner here let them in. To let one in, run here: tolvo user reauthorize "
            "<name>\nPhone m\tmember\theld\nPhone n\tmember\theld\n");
  EXPECT_EQ(ids_in(d.get("devices.json")), (std::vector<std::string>{"o", "m", "n"})) << "held records stay on disk";

  // Another process on the folder applies host rules from the marker alone.
  auto cli = d.open();
  EXPECT_EQ(cli->host_store().held().size(), 2u);
  EXPECT_EQ(cli->host_store().reauthorize("  ").error().message(), "name is required");
  auto let_in = cli->host_store().reauthorize("Phone m");
  ASSERT_TRUE(let_in) << let_in.error().message();
  k->reload();
  EXPECT_TRUE(k->device_store().lookup(token_of('b')));
  EXPECT_EQ(ids(k->host_store().held()), std::vector<std::string>{"n"});
  json m = d.get("devices.json")[1];
  EXPECT_EQ(m["grant"]["by"], "local");

  auto added = k->device_store().add_device("New", "member");
  ASSERT_TRUE(added);
  ASSERT_TRUE(k->host_store().note_grant_by(added->device.id, "o"));
  ASSERT_TRUE(k->host_store().note_grant_by("n", "o")) << "a held phone is not let in this way";
  EXPECT_EQ(k->host_store().held().size(), 1u);
  json rows = d.get("devices.json");
  json fresh;
  for (auto& r : rows) {
    if (r["id"] == added->device.id) fresh = r;
  }
  EXPECT_EQ(fresh["grant"]["by"], "o");

  // A key hash edited after the seal voids the grant.
  for (auto& r : rows) {
    if (r["id"] == added->device.id) r["keyHash"] = hash_of(token_of('z'));
  }
  d.put("devices.json", rows);
  k->reload();
  EXPECT_EQ(k->host_store().held().size(), 2u);
}

}  // namespace
}  // namespace tolvo::pair
