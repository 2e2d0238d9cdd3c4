#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/pair/labels.hpp"
#include "internal/pair/pair.hpp"
#include "internal/pair/pair_testing.hpp"
#include "internal/pair/store.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::pair {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::json;

std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string n = e.path().filename().string();
    if (n.find(".tmp") != std::string::npos) out.push_back(n);
  }
  return out;
}

// What a keeper makes of the files it finds, and what it leaves on disk after its first read.
TEST(DeviceFiles, OnDiskStates) {
  struct Case {
    const char* what;
    json devices;  // null: no file
    json guests;   // null: no file; a string: its "key" is replaced by the current epoch
    std::vector<std::string> list;
    std::vector<std::string> devices_after;
    std::vector<std::string> guests_after;  // empty with no_guests_file: the file stays absent
    bool no_guests_file = false;
  };
  json g1 = row("g1", "guest", 'c', {{"guest", guest_limits()}});
  json g2 = row("g2", "guest", 'd', {{"guest", guest_limits()}});
  const Case cases[] = {
      {"nothing", nullptr, nullptr, {}, {}, {}, true},
      {"own rows only", json::array({row("a", "owner", 'a'), row("b", "member", 'b')}), nullptr, {"a", "b"},
       {"a", "b"}, {}, true},
      {"older layout: a guest in devices.json", json::array({row("a", "owner", 'a'), g1}), nullptr, {"a", "g1"},
       {"a"}, {"g1"}},
      {"a guest in both files", json::array({row("a", "owner", 'a'), g1}), json{{"key", "epoch"}, {"guests", {g1}}},
       {"a", "g1"}, {"a"}, {"g1"}},
      {"guests of another key", json::array({row("a", "owner", 'a')}),
       json{{"key", std::string(64, '0')}, {"guests", {g1}}}, {"a"}, {"a"}, {}},
      {"the same guest twice and a member among guests", json::array({row("a", "owner", 'a')}),
       json{{"key", "epoch"}, {"guests", {g1, g1, row("m", "member", 'e'), g2}}}, {"a", "g1", "g2"}, {"a"},
       {"g1", "g2"}},
      {"a row marked trusted without the Mac's list", json::array({row("a", "owner", 'a'), row("t", "owner", 't', {{"trusted", true}})}),
       nullptr, {"a"}, {"a"}, {}, true},
      {"white space only", " \n", nullptr, {}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Data d;
    if (c.devices.is_string()) {
      ASSERT_TRUE(files::write_atomic(d.dir / "devices.json", c.devices.get<std::string>()));
    } else if (!c.devices.is_null()) {
      d.put("devices.json", c.devices);
    }
    if (!c.guests.is_null()) {
      json g = c.guests;
      if (g["key"] == "epoch") g["key"] = d.epoch();
      d.put("guests.json", g);
    }
    auto k = d.open();
    ASSERT_TRUE(k);
    EXPECT_EQ(ids(k->device_store().list()), c.list);
    if (c.devices.is_null() && c.list.empty()) {
      EXPECT_FALSE(d.exists("devices.json"));
    } else if (!c.devices.is_string()) {
      EXPECT_EQ(ids_in(d.get("devices.json")), c.devices_after);
    }
    if (c.no_guests_file) {
      EXPECT_FALSE(d.exists("guests.json"));
    } else {
      json g = d.get("guests.json");
      EXPECT_EQ(g["key"], d.epoch());
      EXPECT_EQ(ids_in(g["guests"]), c.guests_after);
    }
    // A second keeper on the rewritten files sees the same list.
    EXPECT_EQ(ids(d.open()->device_store().list()), c.list);
  }
}

TEST(DeviceFiles, BrokenByHand) {
  Data d;
  d.put("devices.json", json::array({row("a", "owner", 'a')}));
  {
    ASSERT_TRUE(files::write_atomic(d.dir / "devices.json", "[{\"id\": "));
    EXPECT_FALSE(Keeper::load(d.dir, "")) << "a keeper does not start on files it cannot read";
  }
  d.put("devices.json", json::array({row("a", "owner", 'a'), row("b", "member", 'b', {{"name", 7}})}));
  EXPECT_FALSE(Keeper::load(d.dir, "")) << "a field of the wrong type";

  d.put("devices.json", json::array({row("a", "owner", 'a')}));
  auto k = d.open();
  ASSERT_TRUE(files::write_atomic(d.dir / "devices.json", "{not json"));
  k->reload();
  ASSERT_TRUE(k->device_store().lookup(token_of('a'))) << "lookups keep the old list";
  auto added = k->device_store().add_device("New", "member");
  ASSERT_FALSE(added);
  EXPECT_TRUE(added.error().is(ErrDevicesUnread));
  EXPECT_EQ(*files::read(d.dir / "devices.json"), "{not json") << "nothing written over the broken file";
  d.put("devices.json", json::array({row("a", "owner", 'a')}));
  k->reload();
  EXPECT_TRUE(k->device_store().add_device("New", "member"));
}

TEST(DeviceFiles, SavesOnlyWhatChanged) {
  Data d;
  auto k = d.open();
  ASSERT_TRUE(k->device_store().add_device("Mine", "owner"));
  EXPECT_FALSE(d.exists("guests.json")) << "no guests, no guests file";
  struct stat before {};
  ASSERT_EQ(stat((d.dir / "devices.json").c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  auto id = k->device_store().list().front().id;
  ASSERT_TRUE(k->device_store().set_e2e(id, "AAAA"));
  ASSERT_TRUE(k->device_store().set_e2e(id, "AAAA"));
  ASSERT_TRUE(k->push_store().set_push(id, Push{}));  // no registration before or after
  struct stat after {};
  ASSERT_EQ(stat((d.dir / "devices.json").c_str(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino) << "the e2e key was written";
  ASSERT_TRUE(k->device_store().set_e2e(id, "AAAA"));
  ASSERT_TRUE(k->push_store().set_push(id, Push{}));
  struct stat again {};
  ASSERT_EQ(stat((d.dir / "devices.json").c_str(), &again), 0);
  EXPECT_EQ(after.st_ino, again.st_ino) << "unchanged lists are not written";
  EXPECT_TRUE(temporaries(d.dir).empty());
}

TEST(DeviceFiles, KeyChangeDropsGuestsAndCookies) {
  Data d;
  auto k = d.open();
  auto g = k->guest_store().add_guest("Visitor", Guest{{"p"}, {}, "watch", Clock::now() + std::chrono::hours(1)});
  ASSERT_TRUE(g) << g.error().message();
  auto owner = k->device_store().add_device("Mine", "owner");
  ASSERT_TRUE(owner);
  auto legacy_cookie = *k->device_store().issue_for("legacy");
  auto owner_cookie = *k->device_store().issue_for(owner->device.id);
  ASSERT_TRUE(k->device_store().lookup_cookie(owner_cookie));

  ASSERT_TRUE(files::write_atomic(d.dir / "key", std::string(64, 'b') + "\n"));
  k->reload();
  EXPECT_FALSE(k->device_store().lookup_cookie(legacy_cookie));
  EXPECT_FALSE(k->device_store().lookup_cookie(owner_cookie));
  EXPECT_FALSE(k->device_store().lookup(g->token)) << "the guest was let in under the old key";
  EXPECT_TRUE(k->device_store().lookup(owner->token)) << "device tokens do not derive from the key";
  json guests = d.get("guests.json");
  EXPECT_EQ(guests["key"], detail::guest_epoch(detail::sum_of(std::string(64, 'b'))));
  EXPECT_TRUE(guests["guests"].empty());

  // An invalid key text leaves the key live and is tried again later.
  ASSERT_TRUE(files::write_atomic(d.dir / "key", "short\n"));
  k->reload();
  EXPECT_TRUE(k->device_store().lookup(std::string(64, 'b')));
  ASSERT_TRUE(fs::remove(d.dir / "key"));
  k->reload();
  EXPECT_TRUE(k->device_store().lookup(std::string(64, 'b')));
}

TEST(Names, CleanAndUnique) {
  struct Clean {
    std::string in, out;
  };
  const Clean cleans[] = {
      {"", "iPhone"},
      {"   ", "iPhone"},
      {"  Ann's\tphone\n\"x\" ", "Ann'sphonex"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {"a\u2028b\u00ADc\u201Cd\u201D`\\", "abcd"},
      {"bad\xFF" "byte", "bad\uFFFDbyte"},
      {std::string(39, 'a') + "\u00e9\u00e9", std::string(39, 'a') + "\u00e9"},  // 41 bytes: stops after it
  };
  for (const Clean& c : cleans) EXPECT_EQ(detail::clean_device_name(c.in), c.out) << c.in;

  auto rows = [](std::vector<std::string> names) {
    std::vector<Device> out;
    for (auto& n : names) {
      Device d;
      d.name = n;
      out.push_back(d);
    }
    return out;
  };
  EXPECT_EQ(detail::unique_name(rows({"iPhone", "iPhone 2"}), "iPhone"), "iPhone 3");
  EXPECT_EQ(detail::unique_name(rows({"x"}), "iPhone"), "iPhone");
  std::string forty(40, 'z');
  EXPECT_EQ(detail::unique_name(rows({forty}), forty), std::string(38, 'z') + " 2");
  // A cut through a two-byte letter backs off to the letter before it.
  std::string accents = std::string(37, 'a') + "\u00e9";  // 39 bytes
  std::string taken = detail::unique_name(rows({accents}), accents);
  EXPECT_TRUE(str::valid_utf8(taken));
  EXPECT_EQ(taken, std::string(37, 'a') + " 2");
  EXPECT_EQ(detail::random_id(8).size(), 16u);
}

TEST(Lookup, TokensCookiesAndProofs) {
  Data d;
  auto k = d.open();
  auto legacy = k->device_store().lookup(Data::kKey);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->id, "legacy");
  EXPECT_EQ(legacy->name, "This Mac");
  EXPECT_EQ(legacy->role, "owner");

  auto m = k->device_store().add_device("Phone", "member");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->device.key_hash.empty());
  EXPECT_EQ(k->device_store().relay_phones().front().key_hash, hash_of(m->token));
  std::string upper = m->token;
  upper[0] = static_cast<char>(std::toupper(upper[0] == '0' ? 'a' : upper[0]));
  for (const std::string& wrong : {upper, m->token + " ", hash_of(m->token), std::string()}) {
    if (wrong == m->token) continue;
    EXPECT_FALSE(k->device_store().lookup(wrong)) << wrong;
  }
  EXPECT_EQ(k->device_store().lookup(m->token)->id, m->device.id);

  auto key_hash = hash_of(m->token);
  EXPECT_EQ(k->device_store().key_hash_by_stream(stream_name(key_hash)), key_hash);
  EXPECT_FALSE(k->device_store().key_hash_by_stream(stream_name(key_hash).substr(1)));
  EXPECT_FALSE(k->device_store().e2e_for(key_hash)) << "not enrolled";
  EXPECT_TRUE(k->device_store().by_key_hash(key_hash));

  // The proof a phone computes by itself from its key hash and the nonce.
  std::string nonce(64, '7');
  auto proofs = k->device_store().proofs(nonce);
  ASSERT_EQ(proofs.size(), 1u);
  auto mac = crypto::hmac_sha256(key_hash, std::string("pelk-prove/v1\n") + nonce);
  EXPECT_EQ(proofs[0], crypto::hex_encode(crypto::as_text(mac)));
  EXPECT_EQ(kProofLabel.size(), 14u);

  auto cookie = *k->device_store().issue_for(m->device.id);
  EXPECT_EQ(k->device_store().lookup_cookie(cookie)->id, m->device.id);
  ASSERT_TRUE(k->device_store().revoke_id(m->device.id));
  EXPECT_FALSE(k->device_store().lookup_cookie(cookie));
  EXPECT_FALSE(k->device_store().lookup(m->token));
}

TEST(Lookup, LastSeenAtMostOnceAMinute) {
  Data d;
  auto k = d.open();
  Clock::time_point now = Clock::now();
  k->set_clock([&] { return now; });
  auto m = k->device_store().add_device("Phone", "member");
  ASSERT_TRUE(m);
  auto seen = [&] { return d.get("devices.json")[0].value("lastSeen", ""); };
  std::string first = seen();
  now += std::chrono::seconds(59);
  ASSERT_TRUE(k->device_store().lookup(m->token));
  EXPECT_EQ(seen(), first);
  now += std::chrono::seconds(1);
  ASSERT_TRUE(k->device_store().lookup(m->token));
  EXPECT_NE(seen(), first);

  // Another process holds the lock: the lookup still answers and nothing waits.
  std::string second = seen();
  now += std::chrono::minutes(5);
  auto held = files::Lock::try_acquire(d.dir / "devices.json");
  ASSERT_TRUE(held && held->has_value());
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(k->device_store().lookup(m->token));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(seen(), second);
  EXPECT_EQ(k->device_store().list().front().last_seen, second) << "memory as on disk";
}

TEST(Add, LimitsRolesAndFailedStores) {
  Data d;
  auto k = d.open();
  for (const char* bad : {"Owner", " member", "guest", ""}) {
    auto r = k->device_store().add_device("x", bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrBadRole)) << bad;
  }
  auto first = k->device_store().add_owner_if_none("Mine");
  ASSERT_TRUE(first);
  auto again = k->device_store().add_owner_if_none("Other");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrOwnerExists));

  {
    FailingWrites full;
    auto r = k->device_store().add_device("Mine", "member");
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(k->device_store().list().size(), 1u) << "the failed add was taken back";
  EXPECT_TRUE(temporaries(d.dir).empty());
  auto named = k->device_store().add_device("Mine", "member");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->device.name, "Mine 2");

  for (int i = 0; i < 17; ++i) ASSERT_TRUE(k->device_store().add_device("p", "member"));
  ASSERT_TRUE(k->guest_store().add_guest("g", Guest{{"p"}, {}, "watch", Clock::now() + std::chrono::hours(1)}));
  EXPECT_EQ(k->device_store().list().size(), 20u);
  auto full = k->device_store().add_device("one more", "member");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "too many phones");
  EXPECT_EQ(format_devices({}), "No phones yet.\n");
}

TEST(Revoke, PendingUnitsAndOwners) {
  Data d;
  d.put("devices.json",
        json::array({row("o1", "owner", 'a'), row("o1b", "owner", 'b', {{"replaces", "o1"}}),
                     row("o2", "owner", 'c'), row("m", "member", 'd'),
                     row("mb", "member", 'e', {{"replaces", "m"}, {"name", "Browser \u2013 Firefox"}})}));
  auto k = d.open();

  auto by_member = k->device_store().revoke_as("m", "o2", "");
  ASSERT_FALSE(by_member);
  EXPECT_TRUE(by_member.error().is(ErrNotOwner));
  auto other = k->device_store().revoke_as("o1", "o2", "");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrOtherOwner));
  auto legacy_owner = k->device_store().revoke_as("legacy", "o2", "");
  ASSERT_FALSE(legacy_owner);
  EXPECT_TRUE(legacy_owner.error().is(ErrOtherOwner));
  EXPECT_EQ(k->device_store().list().size(), 5u);

  // The browser stays a member; a unit changes role together.
  auto browser = k->device_store().set_role("mb", "owner");
  ASSERT_FALSE(browser);
  EXPECT_TRUE(browser.error().is(ErrBrowser));
  auto unit = k->device_store().set_role("m", "owner");
  ASSERT_TRUE(unit);
  EXPECT_EQ(unit->size(), 2u);
  auto back = k->device_store().set_role("m", "member");
  ASSERT_TRUE(back);

  // Removing a device takes its waiting replacement with it, the asked one first.
  auto gone = k->device_store().revoke_as("o1b", "o1", "");
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_EQ(*gone, (std::vector<std::string>{hash_of(token_of('a')), hash_of(token_of('b'))}));
  EXPECT_EQ(ids(k->device_store().list()), (std::vector<std::string>{"o2", "m", "mb"}));

  auto last = k->device_store().set_role("o2", "member");
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().is(ErrLastOwner));
  auto made = k->device_store().make_owner("m");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->size(), 2u) << "m up, o2 down";
  EXPECT_TRUE(k->device_store().make_owner("m")->empty());

  for (auto [r, text] : {std::pair{k->device_store().revoke("  "), "name is required"}, {k->device_store().revoke_id(""), "no phone with that id"},
                         {k->device_store().revoke_id("nope"), "no phone with that name"}}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), text);
  }
  {
    FailingWrites full;
    EXPECT_FALSE(k->device_store().revoke_id("o2"));
  }
  EXPECT_EQ(k->device_store().list().size(), 3u);
  EXPECT_EQ(ids_in(d.get("devices.json")), ids(k->device_store().list())) << "memory as on disk";
}

TEST(Guests, LimitsSessionsAndEnds) {
  Clock::time_point now = Clock::now();
  auto limits = [&](auto edit) {
    Guest g{{"p"}, {}, "watch", now + std::chrono::hours(1)};
    edit(g);
    return g.check(now);
  };
  struct Case {
    const char* what;
    std::function<void(Guest&)> edit;
    const char* err;  // nullptr: valid
  };
  const Case cases[] = {
      {"valid", [](Guest&) {}, nullptr},
      {"mode case", [](Guest& g) { g.mode = "Watch"; }, "a guest watches or replies"},
      {"mode before end", [](Guest& g) { g.mode = ""; g.ends = {}; }, "a guest watches or replies"},
      {"ends now", [&](Guest& g) { g.ends = now; }, "a guest needs an end date in the future"},
      {"a nanosecond later", [&](Guest& g) { g.ends = now + std::chrono::nanoseconds(1); }, nullptr},
      {"no scope", [](Guest& g) { g.projects.clear(); }, "a guest needs a project or a session"},
      {"64 and 64", [](Guest& g) { g.projects.assign(64, "p"); g.sessions.assign(64, "s"); }, nullptr},
      {"65 sessions", [](Guest& g) { g.sessions.assign(65, "s"); }, "a guest names too many projects or sessions"},
      {"128 bytes", [](Guest& g) { g.sessions = {std::string(128, 's')}; }, nullptr},
      {"129 bytes", [](Guest& g) { g.sessions = {std::string(129, 's')}; }, "a guest's project and session ids must be set"},
      {"spaces", [](Guest& g) { g.projects = {"  "}; }, "a guest's project and session ids must be set"},
  };
  for (const Case& c : cases) {
    Status st = limits(c.edit);
    if (c.err) {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().message(), c.err) << c.what;
    } else {
      EXPECT_TRUE(st) << c.what << ": " << st.error().message();
    }
  }

  Data d;
  auto k = d.open();
  k->set_clock([&] { return now; });
  auto g = k->guest_store().add_guest("Visitor", Guest{{"p"}, {}, "watch", now + std::chrono::hours(1)});
  ASSERT_TRUE(g);
  auto m = k->device_store().add_device("Member", "member");
  ASSERT_TRUE(m);
  auto not_guest = k->guest_store().extend_guest(m->device.id, now + std::chrono::hours(2));
  ASSERT_FALSE(not_guest);
  EXPECT_TRUE(not_guest.error().is(ErrNotGuest));
  EXPECT_FALSE(k->guest_store().extend_guest(g->device.id, now - std::chrono::hours(1)));
  auto moved = k->guest_store().extend_guest(g->device.id, now + std::chrono::hours(2));
  ASSERT_TRUE(moved);
  EXPECT_TRUE(moved->key_hash.empty());

  for (int i = 0; i < 65; ++i) ASSERT_TRUE(k->guest_store().note_started(g->device.id, "s" + std::to_string(i)));
  EXPECT_FALSE(k->guest_store().guest_started("s0")) << "the oldest of 65 is dropped";
  EXPECT_TRUE(k->guest_store().guest_started("s64"));
  EXPECT_EQ(d.get("guests.json")["guests"][0]["started"].size(), 64u);
  EXPECT_TRUE(k->guest_store().note_started(m->device.id, "s").error().is(ErrNotGuest));

  auto cookie = *k->device_store().issue_for(g->device.id);
  auto legacy_cookie = *k->device_store().issue_for("legacy");
  EXPECT_TRUE(k->guest_store().end_guests(now + std::chrono::hours(1))->empty());
  auto ended = k->guest_store().end_guests(now + std::chrono::hours(2));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::vector<std::string>{hash_of(g->token)});
  EXPECT_FALSE(k->device_store().lookup_cookie(cookie));
  EXPECT_TRUE(k->device_store().lookup_cookie(legacy_cookie));
  EXPECT_TRUE(d.get("guests.json")["guests"].empty());
}

TEST(Push, TokensMoveToTheLastRegistration) {
  Data d;
  auto k = d.open();
  auto a = k->device_store().add_device("A", "member");
  auto b = k->device_store().add_device("B", "member");
  ASSERT_TRUE(a && b);
  std::string tok(64, 'a'), act(64, 'b');
  ASSERT_TRUE(k->push_store().set_push(a->device.id, Push{tok, "sandbox", "k", true, true, act, std::nullopt}));
  ASSERT_TRUE(k->push_store().set_push(b->device.id, Push{"", "sandbox", "k", true, false, act, std::nullopt}));
  EXPECT_EQ(k->push_store().push_of(a->device.id)->activity, act) << "an empty token registers nothing";
  EXPECT_FALSE(k->push_store().push_of(b->device.id));
  ASSERT_TRUE(k->push_store().set_push(b->device.id, Push{std::string(64, 'c'), "production", "k", false, true, act, std::nullopt}));
  EXPECT_TRUE(k->push_store().push_of(a->device.id)->activity.empty()) << "the activity token moved";
  EXPECT_EQ(k->push_store().push_of(a->device.id)->token, tok);
  ASSERT_TRUE(k->push_store().set_push(b->device.id, Push{tok, "production", "k", false, true, "", std::nullopt}));
  EXPECT_FALSE(k->push_store().push_of(a->device.id)) << "the whole registration moved";
  EXPECT_EQ(k->push_store().pushes().size(), 1u);
  EXPECT_FALSE(k->push_store().drop_push_token("unknown"));
  EXPECT_TRUE(k->push_store().drop_push_token(tok));
  EXPECT_TRUE(k->push_store().pushes().empty());
  EXPECT_TRUE(k->device_store().list().front().push_token.empty());
}

TEST(Install, ReplacementTakesTheOldNameAndRole) {
  Data d;
  std::string v(64, 'e');
  d.put("devices.json", json::array({row("old", "owner", 'a', {{"install", v}, {"name", "Ann"}}),
                                     row("new", "member", 'b', {{"install", v}, {"replaces", "old"}}),
                                     row("newer", "member", 'c', {{"install", v}, {"replaces", "old"}})}));
  auto k = d.open();
  for (std::string bad : {std::string(63, 'e'), std::string(63, 'e') + "A", std::string(62, 'e') + "\u00e9"}) {
    EXPECT_EQ(k->device_store().set_install("new", bad).error().message(), "pair: not an install verifier");
  }
  auto nothing = k->device_store().finish_replace("new");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->key_hash.empty()) << "waits for its e2e key";
  ASSERT_TRUE(k->device_store().set_e2e("new", "KEY"));
  auto cookie = *k->device_store().issue_for("old");
  auto done = k->device_store().finish_replace("new");
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->key_hash, hash_of(token_of('a')));
  ASSERT_EQ(done->changed.size(), 1u);
  EXPECT_EQ(done->changed[0].role, "owner");
  auto list = k->device_store().list();
  ASSERT_EQ(ids(list), (std::vector<std::string>{"new", "newer"}));
  EXPECT_EQ(list[0].name, "Ann");
  EXPECT_TRUE(list[0].replaces.empty());
  EXPECT_EQ(list[1].replaces, "new");
  EXPECT_FALSE(k->device_store().lookup_cookie(cookie));
}

TEST(Install, OwnerAgainOnlyForAnOwnersVerifier) {
  Data d;
  std::string owner(64, 'e'), member(64, 'f');
  d.put("devices.json", json::array({row("o", "owner", 'a', {{"install", owner}}),
                                     row("m", "member", 'b', {{"install", member}}), row("n", "owner", 'c')}));
  auto k = d.open();
  struct Case {
    std::string verifier;
    bool again;
  };
  for (const Case& c : {Case{owner, true}, Case{member, false}, Case{std::string(64, '0'), false},
                        Case{"", false}, Case{std::string(63, 'e'), false}}) {
    EXPECT_EQ(k->device_store().owner_again(c.verifier), c.again) << c.verifier;
  }
}

TEST(Locks, SymlinkAndBusy) {
  Data d;
  auto k = d.open();
  fs::remove(d.dir / "devices.json.lock");
  fs::create_symlink(d.dir / "elsewhere", d.dir / "devices.json.lock");
  auto r = k->device_store().add_device("x", "member");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDevicesLock));
  EXPECT_TRUE(r.error().message().starts_with(ErrDevicesLock.message() + ": devices.json.lock: ")) << r.error().message();
  EXPECT_FALSE(fs::exists(d.dir / "elsewhere"));
  fs::remove(d.dir / "devices.json.lock");

  auto held = files::Lock::try_acquire(d.dir / "devices.json");
  ASSERT_TRUE(held && held->has_value());
  auto start = std::chrono::steady_clock::now();
  auto busy = k->device_store().add_device("x", "member");
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrDevicesBusy));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_TRUE(k->device_store().list().empty());
  (*held)->release();

  std::thread freer;
  held = files::Lock::try_acquire(d.dir / "devices.json");
  freer = std::thread([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*held)->release();
  });
  EXPECT_TRUE(k->device_store().add_device("x", "member")) << "waits for a short holder";
  freer.join();

  // Clearing the phones fails (guests.json cannot be removed): the key stays, so the command's
  // failure leaves no new key beside devices whose tokens still work.
  const std::string devices_before = *files::read(d.dir / "devices.json");
  const std::string key_text = *files::read(d.dir / "key");
  fs::create_directories(d.dir / "guests.json" / "in the way");
  EXPECT_FALSE(rotate(d.dir, ""));
  EXPECT_EQ(*files::read(d.dir / "key"), key_text);
  EXPECT_EQ(*files::read(d.dir / "devices.json"), devices_before);
  fs::remove_all(d.dir / "guests.json");

  struct stat key_before {};
  ASSERT_EQ(stat((d.dir / "key").c_str(), &key_before), 0);
  auto rotated = rotate(d.dir, "");
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_EQ(*files::read(d.dir / "devices.json"), "[]\n");
  EXPECT_EQ(*files::read(d.dir / "invites.json"), "[]\n");
  EXPECT_NE(*files::read(d.dir / "key"), std::string(Data::kKey) + "\n");
  struct stat key_after {};
  ASSERT_EQ(stat((d.dir / "key").c_str(), &key_after), 0);
  EXPECT_NE(key_before.st_ino, key_after.st_ino) << "replaced whole, never truncated in place";
  EXPECT_EQ(key_after.st_mode & 0777, 0600u);
  k->reload();
  EXPECT_TRUE(k->device_store().list().empty());
  EXPECT_TRUE(rotate(d.dir, "abc").error().is(ErrKeyFromEnv));
}

// Keepers of several processes (here threads, each with a keeper of its own) add at once.
TEST(Concurrent, EveryAddLands) {
  Data d;
  ASSERT_TRUE(d.open());
  constexpr int kWriters = 4, kEach = 4;
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto k = Keeper::load(d.dir, "");
      if (!k) return void(++failed);
      for (int i = 0; i < kEach; ++i) {
        if (!(*k)->device_store().add_device("w" + std::to_string(w), "member")) ++failed;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed, 0);
  auto k = d.open();
  EXPECT_EQ(k->device_store().list().size(), size_t(kWriters * kEach));
  EXPECT_EQ(d.get("devices.json").size(), size_t(kWriters * kEach));
  EXPECT_TRUE(temporaries(d.dir).empty());
}

TEST(Concurrent, ProcessesAddAtOnce) {
  Data d;
  ASSERT_TRUE(d.open());
  constexpr int kChildren = 3, kEach = 3;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto k = Keeper::load(d.dir, "");
      int failed = k ? 0 : 1;
      for (int i = 0; k && i < kEach; ++i) failed += (*k)->device_store().add_device("p", "member") ? 0 : 1;
      _exit(failed);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  auto k = d.open();
  EXPECT_EQ(k->device_store().list().size(), size_t(kChildren * kEach));
  EXPECT_TRUE(temporaries(d.dir).empty());
}

TEST(FromSetting, NoFilesAtAll) {
  tolvo::testing::TempDir tmp{"pair-env"};
  auto k = Keeper::load(tmp.path() / "data", std::string(32, 'A'));
  ASSERT_TRUE(k);
  auto added = (*k)->device_store().add_device("Phone", "member");
  ASSERT_TRUE(added);
  EXPECT_TRUE((*k)->device_store().lookup(added->token));
  EXPECT_FALSE(fs::exists(tmp.path() / "data"));
}

}  // namespace
}  // namespace tolvo::pair

namespace tolvo::pair {
namespace {

// Reloads skip files that stat shows unchanged; an edit in place, of the same size, must still
// be seen, also when the file had been quiet long enough to be skipped.
TEST(DeviceFiles, InPlaceEditOfTheSameSize) {
  Data d;
  d.put("devices.json", json::array({row("a", "owner", 'a')}));
  auto k = d.open();
  // Age the file past the quiet time, so reloads may skip it.
  timespec old[2] = {{time(nullptr) - 10, 0}, {time(nullptr) - 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (d.dir / "devices.json").c_str(), old, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // ctime moves with utimensat
  k->reload();
  k->reload();
  std::string text = *files::read(d.dir / "devices.json");
  std::string edited = text;
  edited.replace(edited.find("Phone a"), 7, "Phone z");
  {
    std::ofstream out(d.dir / "devices.json", std::ios::in | std::ios::out | std::ios::binary);
    out.write(edited.data(), static_cast<std::streamsize>(edited.size()));
  }
  ASSERT_TRUE(utimensat(AT_FDCWD, (d.dir / "devices.json").c_str(), old, 0) == 0) << "even with mtime put back";
  k->reload();
  EXPECT_EQ(k->device_store().list().front().name, "Phone z");
}

}  // namespace
}  // namespace tolvo::pair

namespace tolvo::pair {
namespace {

json member_with(const std::string& id, const std::string& token) {
  return {{"id", id}, {"name", "Phone " + id}, {"role", "member"}, {"keyHash", hash_of(token)},
          {"created", "2026-01-01T00:00:00Z"}};
}

// Another process replaces devices.json through a rename and the next call must know the phone
// at once: with the folder watch, and with the stat checks it falls back to.
TEST(DeviceFiles, ReloadSeesEveryRewriteAtOnce) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "watched" : "stat checks");
    Data d;
    d.put("devices.json", json::array());
    auto k = d.open();
    ASSERT_TRUE(KeeperWatch::on(*k));
    if (!watched) KeeperWatch::lose(*k);
    std::string before;
    for (int i = 0; i < 200; ++i) {
      std::string token = crypto::hex_encode(crypto::random_bytes(32));
      d.put("devices.json", json::array({member_with("m" + std::to_string(i), token)}));
      k->reload();
      ASSERT_TRUE(k->device_store().lookup(token)) << "rewrite " << i;
      if (!before.empty()) {
        ASSERT_FALSE(k->device_store().lookup(before)) << "rewrite " << i;
      }
      before = token;
    }
    // An edit in place, of the same size, ends with a close.
    std::string text = *files::read(d.dir / "devices.json");
    text.replace(text.find("Phone m199"), 10, "Phone z199");
    {
      std::ofstream out(d.dir / "devices.json", std::ios::in | std::ios::out | std::ios::binary);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    k->reload();
    EXPECT_EQ(k->device_store().list().front().name, "Phone z199");
  }
}

// A watch on the folder would miss a change of a linked file's target, so such a folder is
// checked with stat.
TEST(DeviceFiles, LinkedFileIsCheckedWithStat) {
  Data d;
  fs::path target = d.tmp.path() / "elsewhere.json";
  ASSERT_TRUE(files::write_atomic(target, json::array({row("a", "owner", 'a')}).dump()));
  fs::create_symlink(target, d.dir / "devices.json");
  auto k = d.open();
  EXPECT_FALSE(KeeperWatch::on(*k));
  ASSERT_TRUE(files::write_atomic(target, json::array({row("a", "owner", 'a'), row("b", "member", 'b')}).dump()));
  k->reload();
  EXPECT_TRUE(k->device_store().lookup(token_of('b')));
}

}  // namespace
}  // namespace tolvo::pair

namespace tolvo::pair {
namespace {

// The keeper's bans run on the keeper's clock, so a test clock ends a ban too.
TEST(KeeperBans, FollowTheKeepersClock) {
  Data d;
  auto k = d.open();
  Clock::time_point now = Clock::now();
  k->set_clock([&] { return now; });
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(k->bans().fail("198.51.100.4"));
  EXPECT_TRUE(k->bans().fail("198.51.100.4"));
  EXPECT_TRUE(k->bans().banned("198.51.100.4"));
  EXPECT_FALSE(k->bans().banned("198.51.100.5"));
  now += Bans::kBanFor + std::chrono::seconds(1);
  EXPECT_FALSE(k->bans().banned("198.51.100.4"));
}

}  // namespace
}  // namespace tolvo::pair
