#include <gtest/gtest.h>

#include "internal/e2e/e2e.hpp"
#include "internal/e2e/test_support.hpp"
#include "internal/e2e/testing/phone.hpp"

namespace tolvo::e2e {
namespace {

using namespace tolvo::e2e::test;
using e2e_phone::Phone;

const std::string kMacPriv(32, '\x11');
const std::string kSecret(32, '\x5e');
const std::string kId(16, '\x1d');
const std::string kMacRandom = std::string(32, '\x55') + std::string(32, '\x66');

std::string psk_of(std::string_view secret, std::string_view id) { return raw(invite_psk(secret, id).value()); }

TEST(InvitePsk, IsWhatThePhoneDerivesAndNeedsExactLengths) {
  EXPECT_EQ(psk_of(kSecret, kId), e2e_phone::invite_psk(kSecret, kId));
  EXPECT_NE(psk_of(kSecret, kId), psk_of(kSecret, std::string(16, '\x1e')));
  for (auto [secret, id] : {std::pair{31, 16}, {33, 16}, {32, 15}, {32, 17}, {0, 0}}) {
    auto got = invite_psk(std::string(secret, 's'), std::string(id, 'i'));
    ASSERT_FALSE(got) << secret << "/" << id;
    EXPECT_TRUE(got.error().is(ErrPSK));
  }
}

TEST(JoinCode, FourDigitsWithLeadingZeros) {
  struct Case {
    std::array<uint8_t, 4> b;
    const char* code;
  } cases[] = {
      {{0, 0, 0, 0x2a}, "0042"}, {{0xff, 0xff, 0xff, 0xff}, "7295"}, {{0, 0, 0, 0}, "0000"},
      {{0, 0, 0x27, 0x0f}, "9999"}, {{0, 0, 0x27, 0x10}, "0000"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_code(c.b), c.code);
}

const std::string kKnownJoinReply =
    "51310238ab664bd86f77d7e66bdd9ae0792913a94fd8b33a1260027e4b46c1f4884c67"
    "6666666666666666666666666666666666666666666666666666666666666666"
    "d95f0fb44c2a784854061a4efb15b746";
const std::string kKnownJoinCode = "1846";

TEST(AcceptJoin, ReplyCodeAndKeyAreThePhones) {
  Phone phone(std::string(32, '\x22'));
  std::string psk = e2e_phone::invite_psk(kSecret, kId);
  auto hello = phone.join_hello(std::string(32, '\x33'), std::string(32, '\x44'));
  ASSERT_EQ(hello.size(), kJoinHelloLen);
  auto j = accept_join(key_of(kMacPriv), hello, psk, fixed_random(kMacRandom));
  ASSERT_TRUE(j) << j.error().message();
  std::string mac_pub = e2e_phone::public_of(kMacPriv);
  EXPECT_EQ(crypto::hex_encode(j->reply),
            crypto::hex_encode(phone.expected_reply(mac_pub, kMacRandom.substr(0, 32), kMacRandom.substr(32), psk)));
  EXPECT_EQ(crypto::hex_encode(j->reply), kKnownJoinReply);
  EXPECT_EQ(j->code, kKnownJoinCode);
  EXPECT_EQ(raw(j->phone.bytes), phone.pub);

  auto ch = phone.finish(mac_pub, j->reply, psk);
  ASSERT_TRUE(ch);
  EXPECT_EQ(j->code, ch->code);
  EXPECT_EQ(j->code.size(), 4u);
  auto up = j->session.open(ch->seal("{\"t\":\"ping\"}"));
  ASSERT_TRUE(up);
  EXPECT_EQ(*up, "{\"t\":\"ping\"}");
  auto down = j->session.seal("{\"t\":\"pong\"}");
  ASSERT_TRUE(down);
  EXPECT_EQ(ch->open(*down), "{\"t\":\"pong\"}");
}

TEST(AcceptJoin, AWrongInviteGetsAReplyButItsFramesDoNotOpen) {
  Phone phone(std::string(32, '\x22'));
  std::string right = e2e_phone::invite_psk(kSecret, kId);
  std::string wrong = e2e_phone::invite_psk(std::string(32, '\x5f'), kId);
  auto j = accept_join(key_of(kMacPriv), phone.join_hello(std::string(32, '\x33'), std::string(32, '\x44')), right);
  ASSERT_TRUE(j);
  std::string mac_pub = e2e_phone::public_of(kMacPriv);
  EXPECT_FALSE(phone.finish(mac_pub, j->reply, wrong));
  // A phone that goes on regardless: its first frame fails.
  auto ch = phone.finish(mac_pub, j->reply, right);
  ASSERT_TRUE(ch);
  ch->p2m = e2e_phone::hkdf("x", "", "", 32);
  auto got = j->session.open(ch->seal("hi"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrOpen));
}

TEST(AcceptJoin, BadHellosAndKeysAreRefused) {
  Phone phone(std::string(32, '\x22'));
  const std::string psk = e2e_phone::invite_psk(kSecret, kId);
  const std::string good = phone.join_hello(std::string(32, '\x33'), std::string(32, '\x44'));
  struct Case {
    std::string name, hello, psk;
    const Error* want;
  };
  std::vector<Case> cases = {
      {"98 bytes", good.substr(0, 98), psk, &ErrFrame},
      {"100 bytes", good + "x", psk, &ErrFrame},
      {"kind 1", std::string("Q1\x01") + good.substr(3), psk, &ErrFrame},
      {"an ordinary hello", phone.hello(std::string(32, '\x33'), std::string(32, '\x44')), psk, &ErrFrame},
      {"psk of 31 bytes", good, psk.substr(0, 31), &ErrPSK},
      {"psk of 33 bytes", good, psk + "x", &ErrPSK},
      // The pre-shared key is checked first, whatever the hello.
      {"psk and hello both bad", good.substr(0, 98), "", &ErrPSK},
  };
  for (const auto& low : kLowOrder) {
    cases.push_back({"long-term key of low order", good.substr(0, 3) + low + good.substr(35), psk, &ErrConfirm});
    cases.push_back({"ephemeral of low order", good.substr(0, 35) + low + good.substr(67), psk, &ErrConfirm});
  }
  for (const auto& c : cases) {
    auto j = accept_join(key_of(kMacPriv), c.hello, c.psk, fixed_random(kMacRandom));
    ASSERT_FALSE(j) << c.name;
    EXPECT_TRUE(j.error().is(*c.want)) << c.name << ": " << j.error().message();
  }
}

}  // namespace
}  // namespace tolvo::e2e
