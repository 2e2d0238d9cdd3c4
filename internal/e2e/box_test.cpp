#include <gtest/gtest.h>

#include "internal/e2e/e2e.hpp"
#include "internal/e2e/test_support.hpp"
#include "internal/e2e/testing/phone.hpp"

namespace tolvo::e2e {
namespace {

using namespace tolvo::e2e::test;

const std::string kBrowserPriv(32, '\x0b');
const std::string kOneTimePriv(32, '\x0c');

TEST(SealTo, TheBrowserOpensItAndNothingElseDoes) {
  std::string data = "{\"token\":\"abc\"}";
  auto box = seal_to(pub_of(e2e_phone::public_of(kBrowserPriv)), data);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), data.size() + kBoxExtra);
  EXPECT_EQ(box->substr(0, 3), std::string("Q1\x10"));
  EXPECT_EQ(e2e_phone::open_pairbox(kBrowserPriv, *box), data);
  EXPECT_FALSE(e2e_phone::open_pairbox(std::string(32, '\x0d'), *box));
  for (size_t i = 0; i < box->size(); ++i) {
    std::string bad = *box;
    bad[i] ^= 0x20;
    EXPECT_FALSE(e2e_phone::open_pairbox(kBrowserPriv, bad)) << i;
  }
}

TEST(SealTo, SizesAndKeys) {
  PublicKey browser = pub_of(e2e_phone::public_of(kBrowserPriv));
  auto full = seal_to(browser, std::string(kMaxBoxPlain, 'p'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 6144u);
  EXPECT_EQ(crypto::base64_encode(*full).size(), 8192u);
  EXPECT_EQ(e2e_phone::open_pairbox(kBrowserPriv, *full), std::string(kMaxBoxPlain, 'p'));
  auto over = seal_to(browser, std::string(kMaxBoxPlain + 1, 'p'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrSize));
  auto low = seal_to(pub_of(kLowOrder[2]), "x");
  ASSERT_FALSE(low);
  EXPECT_TRUE(low.error().is(ErrConfirm));
  // Each box has its own ephemeral key.
  EXPECT_NE(seal_to(browser, "x")->substr(3, 32), seal_to(browser, "x")->substr(3, 32));
}

TEST(AccountBox, EachSideOpensWhatTheOtherSeals) {
  std::string bundle = "{\"provider\":\"claude\"}";
  std::string one_time = e2e_phone::public_of(kOneTimePriv);
  auto box = seal_account(pub_of(one_time), "123456", bundle);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->size(), bundle.size() + kBoxExtra);
  EXPECT_EQ(e2e_phone::open_account(kOneTimePriv, "123456", *box), bundle);

  std::string theirs = e2e_phone::seal_account(one_time, "123456", bundle, std::string(32, '\x0e'));
  auto opened = open_account(key_of(kOneTimePriv), "123456", theirs);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, bundle);

  auto empty = seal_account(pub_of(one_time), "9", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 51u);
  EXPECT_EQ(open_account(key_of(kOneTimePriv), "9", *empty), "");
}

TEST(AccountBox, EveryFaultLooksTheSame) {
  std::string one_time = e2e_phone::public_of(kOneTimePriv);
  const std::string box = seal_account(pub_of(one_time), "123456", "bundle").value();
  struct Case {
    std::string name, priv, code, box;
  };
  std::vector<Case> cases = {
      {"one digit off", kOneTimePriv, "123457", box},
      {"code longer", kOneTimePriv, "1234567", box},
      {"empty code", kOneTimePriv, "", box},
      {"another computer's key", std::string(32, '\x0f'), "123456", box},
      {"50 bytes", kOneTimePriv, "123456", box.substr(0, 50)},
      {"a pairing box's kind", kOneTimePriv, "123456", std::string("Q1\x10") + box.substr(3)},
      {"ephemeral of low order", kOneTimePriv, "123456", box.substr(0, 3) + kLowOrder[0] + box.substr(35)},
  };
  for (size_t i = 0; i < box.size(); ++i) {
    std::string bad = box;
    bad[i] ^= 0x01;
    cases.push_back({"byte " + std::to_string(i), kOneTimePriv, "123456", bad});
  }
  for (const auto& c : cases) {
    auto got = open_account(key_of(c.priv), c.code, c.box);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(ErrBox)) << c.name;
  }
}

TEST(AccountBox, Limits) {
  PublicKey to = pub_of(e2e_phone::public_of(kOneTimePriv));
  auto no_code = seal_account(to, "", "bundle");
  ASSERT_FALSE(no_code);
  EXPECT_TRUE(no_code.error().is(ErrBox));
  auto over = seal_account(to, "1", std::string(kMaxAccountPlain + 1, 'b'));
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrSize));
  auto full = seal_account(to, "1", std::string(kMaxAccountPlain, 'b'));
  ASSERT_TRUE(full);
  EXPECT_EQ(open_account(key_of(kOneTimePriv), "1", *full)->size(), kMaxAccountPlain);
  // A sender that packs more than the limit: the box opens, the bundle is still refused.
  std::string big = e2e_phone::seal_account(raw(to.bytes), "1",
                                            std::string(kMaxAccountPlain + 1, 'b'), std::string(32, '\x0e'));
  auto got = open_account(key_of(kOneTimePriv), "1", big);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrSize));
}

}  // namespace
}  // namespace tolvo::e2e
