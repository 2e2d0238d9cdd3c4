#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/pair/pair.hpp"
#include "internal/pair/pair_testing.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::pair {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using nlohmann::json;

// Stands in for the end-to-end package's derivation: any 32 bytes bound to secret and id.
Result<std::string> test_psk(std::string_view secret, std::string_view id) {
  auto d = crypto::hmac_sha256(secret, id);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

const std::string kMacKey(32, 'M');
const std::string kPhoneKey = crypto::base64_encode(std::string(32, 'P'));

struct Mac {
  tolvo::testing::TempDir tmp{"pair-invites"};
  fs::path dir = tmp.path() / "data";
  Clock::time_point now = timefmt::parse_rfc3339("2026-03-01T10:00:00Z").value();
  std::shared_ptr<Keeper> k = open();

  std::shared_ptr<Keeper> open() {
    auto got = Keeper::load(dir, "");
    EXPECT_TRUE(got) << got.error().message();
    (*got)->invite_store().set_invite_psk(test_psk);
    (*got)->set_clock([this] { return now; });
    return *got;
  }
  Keeper::Minted mint(const std::string& role = "member", const std::string& kind = "link") {
    auto m = k->invite_store().mint_invite(InviteOptions{"Ann's phone", role, kind, std::nullopt}, kMacKey);
    EXPECT_TRUE(m) << m.error().message();
    return *m;
  }
  json file() const { return json::parse(*files::read(dir / "invites.json")); }
  json row(const std::string& id) const {
    for (const auto& r : file()) {
      if (r["id"] == id) return r;
    }
    return nullptr;
  }
};

TEST(InviteLink, Format) {
  InviteLink link{std::string(16, '\x01'), std::string(32, '\xfe'), std::string(32, '\x7f')};
  std::string f = link.fragment();
  EXPECT_EQ(f.size(), 113u);
  EXPECT_EQ(f.find_first_of("=+/"), std::string::npos);
  EXPECT_EQ(std::count(f.begin(), f.end(), '.'), 3);
  for (std::string origin : {"https://a.example", "https://a.example/", "https://a.example//"}) {
    EXPECT_EQ(format_link(origin, link), "https://a.example/join#" + f);
  }
  EXPECT_EQ(format_link("", link), "/join#" + f);
  EXPECT_EQ(format_link("https://a.example/app/", link), "https://a.example/app/join#" + f);
  InviteLink other = link;
  other.secret[0] = 'x';
  EXPECT_EQ(other.hash(), link.hash());
  EXPECT_EQ(link.hash(), crypto::sha256_hex(link.id));
}

TEST(Join, Shapes) {
  for (const char* bad : {"123", "12345", "12a4", "\u0661\u0662\u0663\u0664", ""}) EXPECT_FALSE(join_code_shape(bad)) << bad;
  EXPECT_TRUE(join_code_shape("0042"));
  EXPECT_TRUE(key_print_shape("0123456789abcdef"));
  EXPECT_FALSE(key_print_shape("0123456789abcdeF"));
  EXPECT_FALSE(key_print_shape("0123456789abcde"));
  // URL-safe characters are not standard base64: no print, and no invite shows it.
  EXPECT_EQ(key_print("ab-_"), "");
  EXPECT_EQ(key_print(""), "");
  Invite v;
  v.device = "ab-_";
  v.code = "1234";
  EXPECT_FALSE(v.shows("1234", ""));
  EXPECT_EQ(key_print(kPhoneKey).size(), 16u);
}

TEST(Invites, MintChecksInOrder) {
  Mac m;
  Guest g{{"p"}, {}, "watch", m.now + std::chrono::hours(1)};
  struct Case {
    InviteOptions o;
    std::string mac_key;
    const char* err;
  };
  const Case cases[] = {
      {{"x", "admin", "sms", std::nullopt}, std::string(31, 'k'), "this Mac has no end-to-end key"},
      {{"x", "admin", "sms", std::nullopt}, kMacKey, "an invite is a QR code or a link"},
      {{"x", "admin", "qr", std::nullopt}, kMacKey, "role must be member or guest"},
      {{"x", "member", "qr", g}, kMacKey, "only a guest has limits"},
      {{"x", "guest", "qr", std::nullopt}, kMacKey, "a guest needs its limits"},
  };
  for (const Case& c : cases) {
    auto r = m.k->invite_store().mint_invite(c.o, c.mac_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
  EXPECT_TRUE(m.k->invite_store().mint_invite({"x", "owner", "qr", std::nullopt}, kMacKey));
  EXPECT_TRUE(m.k->invite_store().mint_invite({"x", "guest", "qr", g}, kMacKey));
  for (int i = 2; i < 64; ++i) ASSERT_TRUE(m.k->invite_store().mint_invite({"x", "member", "link", std::nullopt}, kMacKey));
  auto full = m.k->invite_store().mint_invite({"x", "member", "link", std::nullopt}, kMacKey);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().is(ErrInviteFull));
  ASSERT_TRUE(m.k->invite_store().deny_invite(m.k->invite_store().invites().front().id));
  EXPECT_TRUE(m.k->invite_store().mint_invite({"x", "member", "link", std::nullopt}, kMacKey)) << "ended rows do not count";
  EXPECT_EQ(m.k->invite_store().invite_hashes().size(), 64u);
}

TEST(Invites, SweepAgesThemOut) {
  Mac m;
  auto qr = m.mint("member", "qr");
  auto psk = m.k->invite_store().join_psk(qr.link.hash());
  ASSERT_TRUE(psk);
  EXPECT_EQ(*psk, *test_psk(qr.link.secret, qr.link.id));
  std::string psk_text = m.row(qr.info.id)["psk"];
  m.now += std::chrono::minutes(10);
  EXPECT_FALSE(m.k->invite_store().join_psk(qr.link.hash()));
  json r = m.row(qr.info.id);
  EXPECT_EQ(r["state"], "expired");
  EXPECT_EQ(r["ended"], "2026-03-01T10:10:00Z");
  EXPECT_EQ(r["psk"], psk_text) << "kept until the row goes";
  m.now += std::chrono::hours(1);
  m.k->invite_store().invites();
  EXPECT_NE(m.row(qr.info.id), json()) << "not yet: exactly one hour";
  m.now += std::chrono::seconds(1);
  m.k->invite_store().invites();
  EXPECT_TRUE(m.file().empty());

  // An ask lapses 10 minutes after the device was last seen.
  auto link = m.mint();
  ASSERT_TRUE(m.k->invite_store().claim_invite(link.link.hash(), kPhoneKey, "ios", "1234", true));
  m.now += std::chrono::minutes(9);
  ASSERT_TRUE(m.k->invite_store().claim_invite(link.link.hash(), kPhoneKey, "", "1234", false));
  m.now += std::chrono::minutes(9);
  EXPECT_EQ(m.k->invite_store().joins().size(), 1u) << "seen 9 minutes ago";
  m.now += std::chrono::minutes(2);
  EXPECT_TRUE(m.k->invite_store().joins().empty());
  json lapsed = m.row(link.info.id);
  EXPECT_FALSE(lapsed.contains("state"));
  EXPECT_EQ(lapsed["device"], kPhoneKey) << "only that device may ask again";
}

TEST(Invites, FileRows) {
  Mac m;
  auto live = m.mint();
  json rows = m.file();
  json upper = rows[0];
  upper["id"] = "u1";
  upper["hash"] = std::string(64, 'A');
  json short_psk = rows[0];
  short_psk["id"] = "s1";
  short_psk["psk"] = crypto::base64_encode(std::string(16, 'k'));
  json ended = rows[0];
  ended["id"] = "e1";
  ended.erase("psk");
  ended["state"] = "expired";
  ended["ended"] = "2026-03-01T09:59:00Z";
  rows.push_back(upper);
  rows.push_back(short_psk);
  rows.push_back(ended);
  ASSERT_TRUE(files::write_atomic(m.dir / "invites.json", rows.dump(2)));
  auto again = m.open();
  auto found = [&](const char* id) { return again->invite_store().invite_by_id(id).has_value(); };
  EXPECT_TRUE(found(live.info.id.c_str()));
  EXPECT_FALSE(found("u1"));
  EXPECT_FALSE(found("s1"));
  EXPECT_TRUE(found("e1"));
  EXPECT_FALSE(again->invite_store().invite_link_of(live.info.id)) << "the link lives only where it was minted";
  EXPECT_TRUE(m.k->invite_store().invite_link_of(live.info.id));

  // A damaged file holds only short-lived invites: it is set aside, kept as it was, and the
  // keeper starts without them.
  for (const char* bad : {"{}", "[{", ""}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(files::write_atomic(m.dir / "invites.json", bad));
    auto fresh = Keeper::load(m.dir, "");
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_TRUE((*fresh)->invite_store().invites().empty());
    EXPECT_FALSE(fs::exists(m.dir / "invites.json"));
    int kept = 0;
    for (const auto& e : fs::directory_iterator(m.dir)) {
      if (!e.path().filename().string().starts_with("invites.json.damaged-")) continue;
      ++kept;
      EXPECT_EQ(*files::read(e.path()), bad);
      fs::remove(e.path());
    }
    EXPECT_EQ(kept, 1);
  }
  ASSERT_TRUE(files::write_atomic(m.dir / "invites.json", "[]\n"));
  EXPECT_TRUE(Keeper::load(m.dir, ""));
}

TEST(Invites, Handshakes) {
  Mac m;
  auto a = m.mint();
  for (int i = 0; i < 2; ++i) m.k->invite_store().fail_join(a.link.hash());
  EXPECT_TRUE(m.k->invite_store().join_psk(a.link.hash()));
  m.k->invite_store().fail_join(a.link.hash());
  EXPECT_FALSE(m.k->invite_store().join_psk(a.link.hash())) << "the third failure ends it";
  EXPECT_FALSE(m.k->invite_store().join_psk(std::string(63, 'a')));

  auto b = m.mint();
  for (int i = 0; i < 9; ++i) {
    auto c = m.k->invite_store().count_join(b.link.hash(), "key" + std::to_string(i));
    EXPECT_TRUE(c.ok && !c.ended);
  }
  auto tenth = m.k->invite_store().count_join(b.link.hash(), "key9");
  EXPECT_TRUE(!tenth.ok && tenth.ended);
  auto eleventh = m.k->invite_store().count_join(b.link.hash(), "key10");
  EXPECT_TRUE(!eleventh.ok && !eleventh.ended);

  auto c = m.mint();
  ASSERT_TRUE(m.k->invite_store().claim_invite(c.link.hash(), kPhoneKey, "ios", "1234", true));
  for (int i = 0; i < 12; ++i) EXPECT_TRUE(m.k->invite_store().count_join(c.link.hash(), kPhoneKey).ok);
  EXPECT_FALSE(m.row(c.info.id).contains("shakes")) << "the claiming device is not counted";
}

TEST(Join, FromMintToUse) {
  Mac m;
  auto inv = m.mint();
  std::string hash = inv.link.hash();
  auto looked = m.k->invite_store().claim_invite(hash, kPhoneKey, "", "1234", false);
  ASSERT_TRUE(looked);
  ASSERT_TRUE(looked->err && looked->err->is(ErrNotAsked));
  EXPECT_EQ(looked->invite.id, inv.info.id);

  auto asked = m.k->invite_store().claim_invite(hash, kPhoneKey, "ios", "1234", true);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(asked->changed);
  EXPECT_EQ(asked->invite.state, "waiting");
  EXPECT_FALSE(m.k->invite_store().invite_link_of(inv.info.id)) << "the link is not offered once someone asked";
  auto other = m.k->invite_store().claim_invite(hash, crypto::base64_encode(std::string(32, 'Q')), "ios", "1234", true);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(ErrInviteUsed));

  auto joins = m.k->invite_store().joins();
  ASSERT_EQ(joins.size(), 1u);
  std::string fp = joins[0].fp;
  EXPECT_EQ(fp, key_print(kPhoneKey));
  EXPECT_TRUE(key_print_shape(fp));

  // The code changes: what the owner saw is stale.
  ASSERT_TRUE(m.k->invite_store().claim_invite(hash, kPhoneKey, "ios", "5678", true));
  auto stale = m.k->invite_store().admit_invite(inv.info.id, "1234", fp);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().is(ErrJoinChanged));
  auto wrong_fp = m.k->invite_store().admit_invite(inv.info.id, "5678", std::string(16, '0'));
  ASSERT_FALSE(wrong_fp);
  EXPECT_TRUE(wrong_fp.error().is(ErrJoinChanged));
  EXPECT_TRUE(m.k->device_store().list().empty());

  auto admitted = m.k->invite_store().admit_invite(inv.info.id, "5678", fp);
  ASSERT_TRUE(admitted) << admitted.error().message();
  EXPECT_EQ(admitted->invite.state, "approved");
  EXPECT_EQ(admitted->invite.device_id, admitted->device.id);
  auto who = m.k->device_store().lookup(admitted->token);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->name, "Ann's phone");
  EXPECT_EQ(m.k->device_store().e2e_for(crypto::sha256_hex(admitted->token)), kPhoneKey);
  EXPECT_EQ(m.row(inv.info.id)["deviceId"], admitted->device.id);
  EXPECT_EQ(m.file().dump().find(admitted->token), std::string::npos) << "the token is never written";
  EXPECT_TRUE(m.k->invite_store().admit_invite(inv.info.id, "5678", fp).error().is(ErrInviteNotFound));

  // The token was lost before pickup: a new device replaces the first.
  auto again = m.k->invite_store().readmit_invite(hash, kPhoneKey);
  ASSERT_FALSE(again.err) << again.err->message();
  EXPECT_EQ(again.gone, std::vector<std::string>{crypto::sha256_hex(admitted->token)});
  EXPECT_FALSE(m.k->device_store().lookup(admitted->token));
  EXPECT_TRUE(m.k->device_store().lookup(again.token));
  EXPECT_EQ(again.invite.device_id, again.device.id);
  EXPECT_TRUE(m.k->invite_store().readmit_invite(hash, "other").err->is(ErrInviteNotFound));

  m.k->invite_store().finish_invite(hash);
  EXPECT_EQ(m.row(inv.info.id)["state"], "used");
  // The bound phone may reopen its join channel while the invite would still have lived;
  // any other key is refused at the handshake.
  EXPECT_TRUE(m.k->invite_store().join_psk(hash));
  EXPECT_TRUE(m.k->invite_store().count_join(hash, kPhoneKey).ok);
  EXPECT_FALSE(m.k->invite_store().count_join(hash, crypto::base64_encode(std::string(32, 'Q'))).ok);
  auto late = m.k->invite_store().claim_invite(hash, kPhoneKey, "ios", "5678", false);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->invite.state, "used");
  auto stranger = m.k->invite_store().claim_invite(hash, crypto::base64_encode(std::string(32, 'Q')), "ios", "5678", true);
  EXPECT_TRUE(stranger.error().is(ErrInviteUsed));
  EXPECT_EQ(m.k->device_store().list().size(), 1u);

  // Past the invite's life the channel stays shut, also for the bound phone.
  m.now += std::chrono::hours(25);
  EXPECT_FALSE(m.k->invite_store().join_psk(hash));
  EXPECT_FALSE(m.k->invite_store().count_join(hash, kPhoneKey).ok);
}

TEST(Join, SixthCodeChangeEndsIt) {
  Mac m;
  auto inv = m.mint();
  ASSERT_TRUE(m.k->invite_store().claim_invite(inv.link.hash(), kPhoneKey, "ios", "1000", true));
  for (int i = 1; i <= 5; ++i) {
    auto c = m.k->invite_store().claim_invite(inv.link.hash(), kPhoneKey, "ios", "100" + std::to_string(i), true);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->invite.state, "waiting") << i;
  }
  auto sixth = m.k->invite_store().claim_invite(inv.link.hash(), kPhoneKey, "ios", "1006", true);
  ASSERT_TRUE(sixth);
  EXPECT_EQ(sixth->invite.state, "expired");
  EXPECT_EQ(m.row(inv.info.id)["changes"], 6);
}

TEST(Join, OwnerInvites) {
  Mac m;
  auto web = m.mint("owner", "qr");
  auto browser = m.k->invite_store().claim_invite(web.link.hash(), kPhoneKey, "web", "1234", true);
  ASSERT_FALSE(browser);
  EXPECT_TRUE(browser.error().is(ErrBrowser));

  auto first = m.mint("owner", "qr");
  auto second = m.mint("owner", "qr");
  std::string k2 = crypto::base64_encode(std::string(32, 'R'));
  ASSERT_TRUE(m.k->invite_store().claim_invite(first.link.hash(), kPhoneKey, "ios", "1111", true));
  ASSERT_TRUE(m.k->invite_store().claim_invite(second.link.hash(), k2, "ios", "2222", true));
  ASSERT_TRUE(m.k->invite_store().admit_invite(first.info.id, "1111", key_print(kPhoneKey)));
  auto late = m.k->invite_store().admit_invite(second.info.id, "2222", key_print(k2));
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(ErrOwnerExists));
  EXPECT_EQ(m.row(second.info.id)["state"], "owner_exists");
  EXPECT_EQ(m.k->device_store().list().size(), 1u);

  auto third = m.mint("owner", "qr");
  auto met = m.k->invite_store().claim_invite(third.link.hash(), k2, "ios", "3333", true);
  ASSERT_FALSE(met);
  EXPECT_TRUE(met.error().is(ErrOwnerExists));
  EXPECT_EQ(m.row(third.info.id)["state"], "owner_exists");
}

TEST(Join, TwoAdmissionsAtOnce) {
  Mac m;
  auto inv = m.mint();
  ASSERT_TRUE(m.k->invite_store().claim_invite(inv.link.hash(), kPhoneKey, "web", "1234", true));
  std::atomic<int> ok{0}, not_found{0};
  std::vector<std::thread> owners;
  for (int i = 0; i < 2; ++i) {
    owners.emplace_back([&] {
      auto r = m.k->invite_store().admit_invite(inv.info.id, "1234", key_print(kPhoneKey));
      if (r) ++ok;
      if (!r && r.error().is(ErrInviteNotFound)) ++not_found;
    });
  }
  for (auto& t : owners) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(not_found, 1);
  ASSERT_EQ(m.k->device_store().list().size(), 1u);
  EXPECT_EQ(m.k->device_store().list()[0].name, "Browser \u2013 Ann's phone");
}

TEST(Join, FailedStoresLeaveMemoryAsOnDisk) {
  Mac m;
  auto inv = m.mint();
  {
    FailingWrites full;
    EXPECT_FALSE(m.k->invite_store().claim_invite(inv.link.hash(), kPhoneKey, "ios", "1234", true));
  }
  EXPECT_TRUE(m.k->invite_store().joins().empty());
  EXPECT_FALSE(m.row(inv.info.id).contains("state"));

  ASSERT_TRUE(m.k->invite_store().claim_invite(inv.link.hash(), kPhoneKey, "ios", "1234", true));
  {
    FailingWrites full;
    EXPECT_FALSE(m.k->invite_store().admit_invite(inv.info.id, "1234", key_print(kPhoneKey)));
    EXPECT_FALSE(m.k->invite_store().deny_join(inv.info.id, "1234", key_print(kPhoneKey)));
  }
  EXPECT_TRUE(m.k->device_store().list().empty());
  EXPECT_EQ(m.k->invite_store().invite_by_id(inv.info.id)->state, "waiting");
  EXPECT_EQ(m.row(inv.info.id)["state"], "waiting");
  EXPECT_TRUE(m.k->invite_store().joins().size() == 1);

  // Another process holds the invites lock past the wait.
  auto held = files::Lock::try_acquire(m.dir / "invites.json");
  ASSERT_TRUE(held && held->has_value());
  auto busy = m.k->invite_store().admit_invite(inv.info.id, "1234", key_print(kPhoneKey));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().is(ErrInvitesBusy));
  (*held)->release();

  auto denied = m.k->invite_store().deny_join(inv.info.id, "1234", key_print(kPhoneKey));
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->hash, inv.link.hash());
  EXPECT_EQ(m.row(inv.info.id)["state"], "denied");
  EXPECT_FALSE(m.row(inv.info.id).contains("psk"));
  EXPECT_TRUE(m.k->invite_store().deny_invite(inv.info.id).error().is(ErrInviteNotFound));
}

TEST(Join, GuestInvite) {
  Mac m;
  Guest g{{"p"}, {"s"}, "watch", m.now + std::chrono::hours(2)};
  auto inv = m.k->invite_store().mint_invite({"Visitor", "guest", "link", g}, kMacKey);
  ASSERT_TRUE(inv);
  ASSERT_TRUE(m.k->invite_store().claim_invite(inv->link.hash(), kPhoneKey, "ios", "4321", true));
  auto joins = m.k->invite_store().joins();
  ASSERT_EQ(joins.size(), 1u);
  ASSERT_TRUE(joins[0].guest);
  joins[0].guest->projects.push_back("mine");
  auto admitted = m.k->invite_store().admit_invite(inv->info.id, "4321", key_print(kPhoneKey));
  ASSERT_TRUE(admitted) << admitted.error().message();
  auto who = m.k->device_store().lookup(admitted->token);
  ASSERT_TRUE(who && who->guest);
  EXPECT_EQ(who->role, "guest");
  EXPECT_EQ(who->guest->projects, std::vector<std::string>{"p"});
}

// Two keepers on one folder, as two processes: the second re-reads what the first wrote.
TEST(Invites, TwoKeepersMintAtOnce) {
  Mac m;
  auto other = m.open();
  std::thread a([&] {
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(m.k->invite_store().mint_invite({"a", "member", "link", std::nullopt}, kMacKey));
  });
  std::thread b([&] {
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(other->invite_store().mint_invite({"b", "member", "link", std::nullopt}, kMacKey));
  });
  a.join();
  b.join();
  EXPECT_EQ(m.file().size(), 16u);
  EXPECT_EQ(m.k->invite_store().invites().size(), 16u);
}

}  // namespace
}  // namespace tolvo::pair
