#include <functional>

#include <gtest/gtest.h>

#include "internal/e2e/e2e.hpp"
#include "internal/e2e/test_support.hpp"
#include "internal/e2e/testing/phone.hpp"

namespace tolvo::e2e {
namespace {

using namespace tolvo::e2e::test;
using e2e_phone::Channel;
using e2e_phone::Phone;

const std::string kMacPriv(32, '\x11');
const std::string kPhonePriv(32, '\x22');
const std::string kPhoneEph(32, '\x33');
const std::string kPhoneNonce(32, '\x44');
const std::string kMacEph(32, '\x55');
const std::string kMacNonce(32, '\x66');

struct Pair {
  Phone phone{kPhonePriv};
  Session mac{Bytes32{}, Bytes32{}};
  Channel ph;
};

// A channel opened on both sides with the fixed keys.
Pair open_pair() {
  Pair p;
  auto hello = p.phone.hello(kPhoneEph, kPhoneNonce);
  auto acc = accept(key_of(kMacPriv), pub_of(p.phone.pub), hello, fixed_random(kMacEph + kMacNonce));
  EXPECT_TRUE(acc) << acc.error().message();
  auto ch = p.phone.finish(e2e_phone::public_of(kMacPriv), acc->reply);
  EXPECT_TRUE(ch);
  p.mac = std::move(acc->session);
  p.ph = *ch;
  return p;
}

// The reply for the fixed keys of these tests (docs/wire-protocol.md lists them as a test vector).
const std::string kKnownReply =
    "51310238ab664bd86f77d7e66bdd9ae0792913a94fd8b33a1260027e4b46c1f4884c67"
    "6666666666666666666666666666666666666666666666666666666666666666"
    "9bd6b7d4bbe2a0bcd786096f3ccb51a0";

TEST(Accept, ReplyIsTheOneThePhoneComputes) {
  Phone phone(kPhonePriv);
  auto hello = phone.hello(kPhoneEph, kPhoneNonce);
  ASSERT_EQ(hello.size(), kHelloLen);
  auto acc = accept(key_of(kMacPriv), pub_of(phone.pub), hello, fixed_random(kMacEph + kMacNonce));
  ASSERT_TRUE(acc) << acc.error().message();
  EXPECT_EQ(acc->reply.size(), kReplyLen);
  EXPECT_EQ(crypto::hex_encode(acc->reply),
            crypto::hex_encode(phone.expected_reply(e2e_phone::public_of(kMacPriv), kMacEph, kMacNonce)));
  // Pinned too, so a change that both sides made alike still shows (docs/wire-protocol.md).
  EXPECT_EQ(crypto::hex_encode(acc->reply), kKnownReply);
  EXPECT_EQ(acc->session.send_n(), 1u);
  EXPECT_EQ(acc->session.recv_n(), 0u);
}

TEST(Session, FramesGoBothWaysInOrder) {
  Pair p = open_pair();
  for (size_t n : {0, 1, 1000, 65536}) {
    std::string plain(n, static_cast<char>('a' + n % 26));
    auto down = p.mac.seal(plain);
    ASSERT_TRUE(down);
    EXPECT_EQ(down->size(), n + 19);
    auto got = p.ph.open(*down);
    ASSERT_TRUE(got) << n;
    EXPECT_EQ(*got, plain);

    auto up = p.ph.seal(plain);
    auto opened = p.mac.open(up);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_EQ(p.mac.send_n(), 5u);
  EXPECT_EQ(p.mac.recv_n(), 4u);
}

TEST(Session, SealingMoreThanTheLimitChangesNothing) {
  Pair p = open_pair();
  auto big = p.mac.seal(std::string(kMaxPlain + 1, 'x'));
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrSize));
  EXPECT_EQ(p.mac.send_n(), 1u);
  // The phone still expects counter 1, and gets it.
  auto next = p.mac.seal("after");
  ASSERT_TRUE(next);
  EXPECT_EQ(p.ph.open(*next), "after");
}

TEST(Accept, BadHellosAreRefused) {
  Phone phone(kPhonePriv);
  const std::string good = phone.hello(kPhoneEph, kPhoneNonce);
  struct Case {
    std::string name;
    std::string hello;
    std::string enrolled;  // the phone key the Mac holds
    const Error* want;
  };
  std::vector<Case> cases = {
      {"66 bytes", good.substr(0, 66), phone.pub, &ErrFrame},
      {"68 bytes", good + "x", phone.pub, &ErrFrame},
      {"empty", "", phone.pub, &ErrFrame},
      {"kind 4", std::string("Q1\x04") + good.substr(3), phone.pub, &ErrFrame},
      {"kind 3", std::string("Q1\x03") + good.substr(3), phone.pub, &ErrFrame},
      {"magic", std::string("Q2\x01") + good.substr(3), phone.pub, &ErrFrame},
  };
  for (const auto& low : kLowOrder) {
    cases.push_back({"ephemeral of low order", good.substr(0, 3) + low + good.substr(35), phone.pub, &ErrConfirm});
    cases.push_back({"enrolled key of low order", good, low, &ErrConfirm});
  }
  for (const auto& c : cases) {
    auto acc = accept(key_of(kMacPriv), pub_of(c.enrolled), c.hello, fixed_random(kMacEph + kMacNonce));
    ASSERT_FALSE(acc) << c.name;
    EXPECT_TRUE(acc.error().is(*c.want)) << c.name << ": " << acc.error().message();
  }
  // The random source's own failure comes back unchanged.
  auto dry = accept(key_of(kMacPriv), pub_of(phone.pub), good, fixed_random(std::string(63, 'r')));
  ASSERT_FALSE(dry);
  EXPECT_EQ(dry.error().message(), "test: random source ran dry");
}

TEST(Accept, APhoneWithoutTheEnrolledKeyGetsNowhere) {
  Phone other(std::string(32, '\x77'));
  Phone enrolled(kPhonePriv);
  auto hello = other.hello(kPhoneEph, kPhoneNonce);
  auto acc = accept(key_of(kMacPriv), pub_of(enrolled.pub), hello);
  ASSERT_TRUE(acc);
  EXPECT_FALSE(other.finish(e2e_phone::public_of(kMacPriv), acc->reply));
}

TEST(Session, BadFramesAreRefusedAndLeaveTheCounter) {
  struct Case {
    std::string name;
    std::function<std::string(const Channel&, const std::string& opened)> frame;
    const Error* want;
  };
  auto flip = [](std::string f, size_t i) {
    f[i] ^= 0x01;
    return f;
  };
  const Case cases[] = {
      {"empty", [](auto&, auto&) { return std::string(); }, &ErrFrame},
      {"18 bytes", [](auto& ph, auto&) { return ph.seal_at(1, "").substr(0, 18); }, &ErrFrame},
      {"magic Q", [&](auto& ph, auto&) { return flip(ph.seal_at(1, "abc"), 0); }, &ErrFrame},
      {"magic 1", [&](auto& ph, auto&) { return flip(ph.seal_at(1, "abc"), 1); }, &ErrFrame},
      {"kind", [&](auto& ph, auto&) { return flip(ph.seal_at(1, "abc"), 2); }, &ErrFrame},
      {"a hello", [](auto&, auto&) { return std::string("Q1\x01") + std::string(64, 'h'); }, &ErrFrame},
      {"ciphertext", [&](auto& ph, auto&) { return flip(ph.seal_at(1, "abc"), 4); }, &ErrOpen},
      {"tag", [&](auto& ph, auto&) { return flip(ph.seal_at(1, "abc"), 3 + 3 + 15); }, &ErrOpen},
      {"tag cut", [](auto& ph, auto&) { return ph.seal_at(1, "abc").substr(0, 21); }, &ErrOpen},
      {"replay", [](auto&, auto& opened) { return opened; }, &ErrOpen},
      {"reordered", [](auto& ph, auto&) { return ph.seal_at(2, "later"); }, &ErrOpen},
      {"Mac-to-phone key",
       [](auto& ph, auto&) {
         return std::string("Q1\x03") + e2e_phone::gcm_seal(ph.m2p, e2e_phone::counter_nonce(1), "Q1\x03", "x");
       },
       &ErrOpen},
      {"65537 bytes", [](auto& ph, auto&) { return ph.seal_at(1, std::string(kMaxPlain + 1, 'z')); }, &ErrSize},
  };
  for (const auto& c : cases) {
    Pair p = open_pair();
    std::string first = p.ph.seal("first");
    ASSERT_TRUE(p.mac.open(first));
    auto got = p.mac.open(c.frame(p.ph, first));
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.want)) << c.name << ": " << got.error().message();
    EXPECT_EQ(p.mac.recv_n(), 1u) << c.name;
    auto next = p.mac.open(p.ph.seal("second"));
    ASSERT_TRUE(next) << c.name;
    EXPECT_EQ(*next, "second");
  }
}

}  // namespace
}  // namespace tolvo::e2e
