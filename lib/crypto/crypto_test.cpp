#include <gtest/gtest.h>

#include <set>

#include "lib/crypto/crypto.hpp"

namespace tolvo::crypto {
namespace {

TEST(Crypto, Sha256AndHmacKnownVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(as_text(sha256("abc"))), sha256_hex("abc"));
  // RFC 4231 cases 1, 2 and 6 (a key longer than the block).
  EXPECT_EQ(hex_encode(as_text(hmac_sha256(std::string(20, '\x0b'), "Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hex_encode(as_text(hmac_sha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex_encode(as_text(hmac_sha256(std::string(131, '\xaa'),
                                           "Test Using Larger Than Block-Size Key - Hash Key First"))),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hex_encode(as_text(hmac_sha256("", ""))),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(Crypto, RandomAndConstantTimeEqual) {
  EXPECT_EQ(random_bytes(0).size(), 0u);
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) seen.insert(random_bytes(16));
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_FALSE(constant_time_equal("", "x"));
}

TEST(Crypto, Hex) {
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*hex_decode("0001abFF"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*hex_decode(""), "");
  for (std::string bad : {"abc", "0g", "zz", " 00", "0x00"}) {
    auto r = hex_decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message().rfind("hex: ", 0), 0u) << r.error().message();
  }
}

TEST(Crypto, Base64Kinds) {
  struct Case {
    std::string bytes, std, std_raw, url, url_raw;
  };
  std::vector<Case> cases = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "+/8", "-_8=", "-_8"},
      {"\xfb\xff\xbf", "+/+/", "+/+/", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes, B64::Std), c.std);
    EXPECT_EQ(base64_encode(c.bytes, B64::StdRaw), c.std_raw);
    EXPECT_EQ(base64_encode(c.bytes, B64::Url), c.url);
    EXPECT_EQ(base64_encode(c.bytes, B64::UrlRaw), c.url_raw);
    EXPECT_EQ(base64_decode(c.std, B64::Std).value_or("<err>"), c.bytes) << c.std;
    EXPECT_EQ(base64_decode(c.std_raw, B64::StdRaw).value_or("<err>"), c.bytes) << c.std_raw;
    EXPECT_EQ(base64_decode(c.url, B64::Url).value_or("<err>"), c.bytes) << c.url;
    EXPECT_EQ(base64_decode(c.url_raw, B64::UrlRaw).value_or("<err>"), c.bytes) << c.url_raw;
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(i);
  for (auto k : {B64::Std, B64::StdRaw, B64::Url, B64::UrlRaw})
    EXPECT_EQ(base64_decode(base64_encode(all, k), k).value_or("<err>"), all);
}

TEST(Crypto, Base64RejectsBadInput) {
  struct Case {
    std::string text;
    B64 kind;
  };
  std::vector<Case> bad = {
      {"Zg", B64::Std},         // padding missing
      {"Zg=", B64::Std},        // padding short
      {"Zg===", B64::Std},      // too much padding
      {"Z===", B64::Std},       // a lone symbol
      {"====", B64::Std},
      {"Zg=a", B64::Std},       // '=' inside
      {"Zg==", B64::StdRaw},    // unpadded kind refuses '='
      {"Zm8=", B64::UrlRaw},
      {"Z", B64::StdRaw},       // a lone symbol
      {"Zm9vY", B64::UrlRaw},
      {"-_8=", B64::Std},       // url symbols in the standard alphabet
      {"+/8=", B64::Url},       // standard symbols in the url alphabet
      {"Zm 9v", B64::StdRaw},   // whitespace
      {"Zm9v\n", B64::StdRaw},
      {"Zm9\xff", B64::Std},
      // Spare bits of the last symbol set: "Zh==" and "Zm9=" would decode to "f" and "fo".
      {"Zh==", B64::Std},
      {"Zm9=", B64::Std},
      {"Zh", B64::UrlRaw},
      {"Zm9", B64::StdRaw},
  };
  for (const auto& c : bad) EXPECT_FALSE(base64_decode(c.text, c.kind)) << c.text << " kind " << int(c.kind);
}

TEST(Crypto, Sha256StreamMatchesOneShotAcrossPieces) {
  std::string data;
  for (int i = 0; i < 300000; ++i) data += char('a' + i % 26);
  Sha256Stream s;
  EXPECT_EQ(hex_encode(as_text(s.finish())), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Uneven pieces, an empty one among them, give the one-shot digest; finishing starts again.
  for (size_t at = 0, n = 1; at < data.size(); at += n, n = n * 3 + 1) s.update(std::string_view(data).substr(at, n));
  s.update("");
  EXPECT_EQ(s.finish(), sha256(data));
  s.update("abc");
  EXPECT_EQ(hex_encode(as_text(s.finish())), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace tolvo::crypto
