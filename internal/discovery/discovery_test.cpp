#include <net/if.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/discovery/discovery.hpp"
#include "lib/crypto/crypto.hpp"
#include "tests/fakephone/fakephone.hpp"

namespace tolvo::discovery {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

const std::string kId(64, 'a');
const Time kNow = epoch_start(1'900'000) + 100s;  // 100 s into an epoch of late 2024

constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_BROADCAST;

std::string raw(const e2e::Bytes32& b) { return std::string(crypto::as_text(b)); }

e2e::PrivateKey key_of(int n) {
  e2e::PrivateKey k;
  k.bytes.fill(static_cast<uint8_t>(n));
  k.bytes[0] = static_cast<uint8_t>(n >> 8);
  return k;
}

struct PhoneKey {
  e2e::PrivateKey priv;
  std::string pub_b64() const { return crypto::base64_encode(raw(priv.public_key().bytes)); }
};

PhoneKey phone(int n) { return {key_of(1000 + n)}; }
const e2e::PrivateKey kMac = key_of(7);

Grant owner(int n) { return Grant{.e2e = phone(n).pub_b64(), .role = "owner"}; }

std::vector<std::string> tags_in(const Announcement& a) {
  std::vector<std::string> out;
  for (size_t i = 1; i < a.txt.size(); ++i) {
    std::string s = a.txt[i].substr(a.txt[i].find('=') + 1);
    for (size_t p = 0; p < s.size(); p += 9) out.push_back(s.substr(p, 8));
  }
  return out;
}

// The tag the phone itself computes, by the stand-in that shares no code with this package.
std::string phone_tag(int n, int64_t ep) {
  return fakephone::discovery_tag(raw(phone(n).priv.bytes), raw(kMac.public_key().bytes), kId, ep);
}

Announcement must_plan(const std::vector<Grant>& grants, int port = 8787, std::string addr = "192.168.1.20",
                       Time now = kNow) {
  auto a = plan(kMac, kId, grants, port, make_address(addr), now, e2e::secure_random());
  EXPECT_TRUE(a) << a.error().message();
  return a ? *a : Announcement{};
}

TEST(LanAddr, ChoosesByOutboundRouteThenLowestInterface) {
  const unsigned kTun = IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
  struct Case {
    const char* name;
    std::vector<Iface> ifaces;
    std::optional<std::string> outbound;
    std::optional<std::string> want;
  } cases[] = {
      {"outbound on an eligible interface wins over a lower index",
       {{2, kUp, {make_address("192.168.1.20")}}, {3, kUp, {make_address("10.0.0.5")}}},
       "10.0.0.5",
       "10.0.0.5"},
      {"a VPN holding the route falls back to the lowest address of the lowest index",
       {{7, kTun, {make_address("10.8.0.2")}},
        {4, kUp, {make_address("fd00::9"), make_address("192.168.1.30"), make_address("192.168.1.20")}},
        {5, kUp, {make_address("10.0.0.1")}}},
       "10.8.0.2",
       "192.168.1.20"},
      {"public addresses only", {{2, kUp, {make_address("192.0.2.2"), make_address("fd00::2")}}}, "192.0.2.2",
       std::nullopt},
      {"loopback and a down interface do not count",
       {{1, kUp | IFF_LOOPBACK, {make_address("127.0.0.1"), make_address("10.0.0.1")}},
        {2, IFF_BROADCAST, {make_address("192.168.0.2")}}},
       "10.0.0.1",
       std::nullopt},
      {"an IPv4-mapped outbound matches and answers IPv4",
       {{2, kUp, {make_address("::ffff:172.16.4.4"), make_address("10.1.1.1")}}},
       "::ffff:172.16.4.4",
       "172.16.4.4"},
      {"the edges of 172.16/12",
       {{2, kUp, {make_address("172.32.0.1"), make_address("172.15.255.255"), make_address("172.31.255.255")}}},
       std::nullopt,
       "172.31.255.255"},
      {"given order kept among equal indexes",
       {{3, kUp, {make_address("10.9.9.9")}}, {3, kUp, {make_address("10.0.0.1")}}},
       "192.0.2.2",
       "10.9.9.9"},
  };
  for (const auto& c : cases) {
    std::optional<Addr> out;
    if (c.outbound) out = make_address(*c.outbound);
    auto got = lan_addr(c.ifaces, out);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, make_address(*c.want)) << c.name;
      EXPECT_TRUE(got->is_v4()) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name << ": " << got->to_string();
    }
  }
}

TEST(Tags, MatchTheDocumentedVector) {
  e2e::PrivateKey mac, ph;
  mac.bytes.fill(0x11);
  ph.bytes.fill(0x22);
  auto key = derive_key(mac, ph.public_key(), std::string(64, 'a'));
  ASSERT_TRUE(key);
  EXPECT_EQ(crypto::hex_encode(raw(*key)), "d2e86b4fba78a785c6206bf0c7533fc8e1c06f4d7acb74dcbcfcf82bb1b88e49");
  EXPECT_EQ(*tag(raw(*key), 0), "8Suvw8aX");
  EXPECT_EQ(*tag(raw(*key), 1'900'000), "e8wiFp3k");
}

TEST(Tags, MatchThePhonesOwnAndFollowTheEpoch) {
  auto key = derive_key(kMac, phone(1).priv.public_key(), kId);
  ASSERT_TRUE(key);
  for (int64_t ep : {int64_t{0}, int64_t{1}, int64_t{1'900'000}}) {
    auto t = tag(raw(*key), ep);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, phone_tag(1, ep)) << ep;
  }
  EXPECT_NE(*tag(raw(*key), 5), *tag(raw(*key), 6));
  EXPECT_EQ(epoch(epoch_start(9) + 899s), 9);
  EXPECT_EQ(epoch(epoch_start(9)), 9);
  EXPECT_EQ(epoch(Time(-1s)), -1);

  EXPECT_TRUE(tag(raw(*key), -1).error().is(ErrEpoch));
  EXPECT_FALSE(tag(raw(*key).substr(1), 1));
  EXPECT_TRUE(derive_key(kMac, phone(1).priv.public_key(), std::string(63, 'a') + "A").error().is(ErrComputerID));
  EXPECT_TRUE(derive_key(kMac, e2e::PublicKey{}, kId).error().is(ErrLowOrder));
  EXPECT_FALSE(derive_key(std::nullopt, phone(1).priv.public_key(), kId));
}

TEST(Plan, PadsToEightAndSplitsIntoStringsOf24) {
  struct Case {
    int phones, tags;
    std::vector<size_t> sizes;  // tags per TXT string
  } cases[] = {{1, 8, {8}}, {9, 16, {16}}, {64, 64, {24, 24, 16}}, {65, 64, {24, 24, 16}}};
  for (const auto& c : cases) {
    std::vector<Grant> grants;
    for (int i = 0; i < c.phones; ++i) grants.push_back(owner(i));
    Announcement a = must_plan(grants);
    ASSERT_TRUE(a.check()) << c.phones << ": " << a.check().error().message();
    EXPECT_EQ(a.txt.front(), "v=2");
    ASSERT_EQ(a.txt.size(), c.sizes.size() + 1) << c.phones;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(a.txt[i + 1].size(), 3 + c.sizes[i] * 8 + c.sizes[i] - 1) << c.phones;
    }
    auto tags = tags_in(a);
    EXPECT_EQ(tags.size(), static_cast<size_t>(c.tags));
    std::set<std::string> have(tags.begin(), tags.end());
    for (int i = 0; i < std::min(c.phones, 64); ++i) EXPECT_TRUE(have.contains(phone_tag(i, a.epoch))) << i;
    if (c.phones == 65) {
      EXPECT_FALSE(have.contains(phone_tag(64, a.epoch))) << "the 65th phone is announced";
    }
  }
}

TEST(Plan, AnnouncesOnlyLiveGrantsOnce) {
  Grant guest{.e2e = phone(2).pub_b64(), .role = "guest", .ends = timefmt::wide(kNow + 5min)};
  Grant ended{.e2e = phone(3).pub_b64(), .role = "guest", .ends = timefmt::wide(kNow - 1s)};
  Grant no_end{.e2e = phone(4).pub_b64(), .role = "guest"};
  Grant trusted = owner(5);
  trusted.trusted = true;
  e2e::PublicKey low{};
  low.bytes[0] = 1;  // the point of order 1
  std::vector<Grant> grants = {
      owner(1),
      owner(1),  // the same key twice
      guest,
      ended,
      no_end,
      trusted,
      {.e2e = "", .role = "owner"},
      {.e2e = "not base64!", .role = "owner"},
      {.e2e = crypto::base64_encode(std::string(31, 'k')), .role = "owner"},
      {.e2e = crypto::base64_encode(raw(low.bytes)), .role = "member"},
      {.e2e = phone(6).pub_b64(), .role = "admin"},
      {.e2e = phone(7).pub_b64(), .role = "member"},
  };
  Announcement a = must_plan(grants);
  auto tags = tags_in(a);
  ASSERT_EQ(tags.size(), 8u);
  std::set<std::string> have(tags.begin(), tags.end());
  for (int n : {1, 2, 7}) EXPECT_TRUE(have.contains(phone_tag(n, a.epoch))) << n;
  for (int n : {3, 4, 5, 6}) EXPECT_FALSE(have.contains(phone_tag(n, a.epoch))) << n;

  EXPECT_EQ(a.until, kNow + 5min) << "a guest ending mid-epoch shortens the record";
  Announcement later = must_plan({owner(1), ended});
  EXPECT_EQ(later.until, epoch_start(a.epoch + 1)) << "an ended guest does not";
}

TEST(Plan, KeyFollowsTheRealTagsPortAndAddressOnly) {
  std::vector<Grant> grants = {owner(1), owner(2)};
  Announcement a = must_plan(grants), b = must_plan(grants);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.key.size(), 16u);
  EXPECT_NE(a.instance, b.instance) << "a fresh label every plan";
  EXPECT_EQ(a.instance.substr(6), a.host.substr(6, 8));
  EXPECT_EQ(must_plan({owner(2), owner(1)}).key, a.key) << "order of the grants";
  EXPECT_EQ(must_plan(grants, 8787, "192.168.1.20", kNow + 700s).key, a.key) << "same epoch";
  for (const auto& other : {must_plan({owner(1)}), must_plan(grants, 8788), must_plan(grants, 8787, "10.0.0.2"),
                            must_plan(grants, 8787, "192.168.1.20", kNow + 900s)}) {
    EXPECT_NE(other.key, a.key);
  }
}

TEST(Plan, RefusesWhatCannotBeAnnounced) {
  std::vector<Grant> one = {owner(1)};
  struct Case {
    const char* name;
    std::string id;
    std::vector<Grant> grants;
    int port;
    std::string addr;
    Error want;
  } cases[] = {
      {"uppercase id", std::string(63, 'a') + "B", one, 8787, "10.0.0.2", ErrComputerID},
      {"no grants", kId, {}, 8787, "10.0.0.2", ErrNothing},
      {"only dead grants", kId, {{.e2e = "", .role = "owner"}}, 8787, "10.0.0.2", ErrNothing},
      {"public address", kId, one, 8787, "192.0.2.2", ErrNothing},
      {"IPv6", kId, one, 8787, "fd00::2", ErrNothing},
      {"mapped IPv4", kId, one, 8787, "::ffff:10.0.0.2", ErrNothing},
      {"port 0", kId, one, 0, "10.0.0.2", ErrNothing},
      {"port too high", kId, one, 65536, "10.0.0.2", ErrNothing},
  };
  for (const auto& c : cases) {
    auto a = plan(kMac, c.id, c.grants, c.port, make_address(c.addr), kNow, e2e::secure_random());
    ASSERT_FALSE(a) << c.name;
    EXPECT_TRUE(a.error().is(c.want)) << c.name << ": " << a.error().message();
  }
  EXPECT_FALSE(plan(std::nullopt, kId, one, 8787, make_address("10.0.0.2"), kNow, e2e::secure_random()));
  EXPECT_TRUE(plan(kMac, kId, one, 8787, make_address("10.0.0.2"), Time(-1s), e2e::secure_random())
                  .error()
                  .is(ErrNothing));
  int reads = 0;
  e2e::Random failing = [&](std::span<uint8_t> b) -> Status {
    if (++reads > 3) return fail("random: gone");
    std::fill(b.begin(), b.end(), uint8_t{9});
    return {};
  };
  auto broken = plan(kMac, kId, one, 8787, make_address("10.0.0.2"), kNow, failing);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "random: gone");
}

TEST(Plan, ReadsTheRandomSourceForFakesThenShuffleThenLabel) {
  // A source that counts up: the last 4 bytes drawn make the label.
  uint8_t next = 0;
  std::string last;
  e2e::Random counting = [&](std::span<uint8_t> b) -> Status {
    for (auto& x : b) x = next++;
    last.assign(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  };
  auto a = plan(kMac, kId, {owner(1)}, 8787, make_address("10.0.0.2"), kNow, counting);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->instance, "Tolvo " + crypto::hex_encode(last));
  // 7 fakes of 6 bytes, then 7 draws of 4 bytes (no value of a counting source is rejected).
  EXPECT_EQ(static_cast<int>(next), 7 * 6 + 7 * 4 + 4);
  auto tags = tags_in(*a);
  EXPECT_THAT(tags, ::testing::Contains(crypto::base64_encode(std::string("\0\1\2\3\4\5", 6), crypto::B64::UrlRaw)));
}

TEST(Check, NamesTheFirstBrokenRule) {
  Announcement good = must_plan({owner(1), owner(2)}, 8787, "10.0.0.2");
  ASSERT_TRUE(good.check());
  struct Case {
    const char* want;
    std::function<void(Announcement&)> spoil;
  } cases[] = {
      {"discovery: service \"_tolvoprv._udp\"", [](Announcement& a) { a.service = "_tolvoprv._udp"; }},
      {"discovery: service \"_a-very-long-name-x._tcp\"",
       [](Announcement& a) { a.service = "_a-very-long-name-x._tcp"; }},
      {"discovery: the instance is not a neutral name", [](Announcement& a) { a.instance = "Tolvo of Anna"; }},
      {"discovery: the host is not the instance's neutral name",
       [](Announcement& a) { a.host = "tolvo-00000000.local"; }},
      {"discovery: the host is not the instance's neutral name",
       [](Announcement& a) { a.host = "annas-mac.local"; }},
      {"discovery: the port", [](Announcement& a) { a.port = 0; }},
      {"discovery: the address is not one private IPv4 address",
       [](Announcement& a) { a.addr = make_address("8.8.8.8"); }},
      {"discovery: the address is not one private IPv4 address",
       [](Announcement& a) { a.addr = make_address("::ffff:10.0.0.2"); }},
      {"discovery: the record does not start v=2 with tags", [](Announcement& a) { a.txt.resize(1); }},
      {"discovery: the record does not start v=2 with tags", [](Announcement& a) { a.txt[0] = "v=1"; }},
      {"discovery: TXT string 1 is not tags", [](Announcement& a) { a.txt[1] = "t1=" + a.txt[1].substr(3); }},
      {"discovery: TXT string 2 is not tags", [](Announcement& a) { a.txt.push_back("t2=AAAAAAAA"); }},
      {"discovery: TXT string 1 is not tags", [](Announcement& a) { a.txt[1] += ",AAAA+AAA"; }},
      {"discovery: TXT string 1 is not tags", [](Announcement& a) {
         std::string s = "t0=AAAAAAAA";
         while (s.size() <= 255) s += ",AAAAAAAA";
         a.txt[1] = s;
       }},
  };
  for (const auto& c : cases) {
    Announcement a = good;
    c.spoil(a);
    auto st = a.check();
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tolvo::discovery
