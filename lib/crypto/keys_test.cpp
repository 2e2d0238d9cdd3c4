#include "lib/crypto/keys.hpp"

#include <gtest/gtest.h>

#include "lib/crypto/crypto.hpp"

namespace tolvo::crypto {
namespace {

std::string unhex(std::string_view h) { return hex_decode(h).value(); }
Key32 key(std::string_view h) {
  Key32 k{};
  auto b = unhex(h);
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}
std::string text(const Key32& k) { return std::string(as_text(k)); }

TEST(X25519, Rfc7748Vectors) {
  Key32 alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = key("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Key32 alice_pub = x25519_public(alice);
  Key32 bob_pub = x25519_public(bob);
  EXPECT_EQ(hex_encode(text(alice_pub)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_encode(text(bob_pub)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  auto ab = x25519(alice, bob_pub);
  auto ba = x25519(bob, alice_pub);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex_encode(text(*ab)), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*ab, *ba);
}

TEST(X25519, LowOrderPeersGiveNoSecret) {
  Key32 alice = key("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  for (auto h : {"0000000000000000000000000000000000000000000000000000000000000000",
                 "0100000000000000000000000000000000000000000000000000000000000000",
                 "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
                 "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
    EXPECT_FALSE(x25519(alice, key(h))) << h;
  }
}

TEST(Hkdf, Rfc5869Vectors) {
  struct Case {
    std::string ikm, salt, info;
    std::string okm;
  } cases[] = {
      {std::string(22, '\x0b'), unhex("000102030405060708090a0b0c"), unhex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // No salt and no info: the salt is then 32 zero bytes.
      {std::string(22, '\x0b'), "", "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
      {std::string(22, '\x0b'), std::string(32, '\0'), "",
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    std::string out(c.okm.size() / 2, '\0');
    ASSERT_TRUE(hkdf_sha256(c.ikm, c.salt, c.info, {reinterpret_cast<uint8_t*>(out.data()), out.size()}));
    EXPECT_EQ(hex_encode(out), c.okm);
  }
}

TEST(Aead, GcmVectorsSealOpenAndRefuseChanges) {
  struct Case {
    std::string key, nonce, plain, aad, sealed;
  } cases[] = {
      {std::string(64, '0'), std::string(24, '0'), "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa"
       "0de657ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e639"
       "3ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    Aead a(key(c.key));
    GcmNonce n{};
    auto nb = unhex(c.nonce);
    std::copy(nb.begin(), nb.end(), n.begin());
    // Twice on one context: the second use must not depend on state left by the first.
    for (int round = 0; round < 2; ++round) {
      std::string out = "x";
      a.seal(n, unhex(c.aad), unhex(c.plain), out);
      EXPECT_EQ(hex_encode(out.substr(1)), c.sealed);
      std::string plain;
      ASSERT_TRUE(a.open(n, unhex(c.aad), out.substr(1), plain));
      EXPECT_EQ(hex_encode(plain), c.plain);
    }
    std::string sealed = unhex(c.sealed);
    for (size_t i = 0; i < sealed.size(); ++i) {
      std::string bad = sealed;
      bad[i] ^= 0x01;
      std::string plain = "left over";
      EXPECT_FALSE(a.open(n, unhex(c.aad), bad, plain)) << i;
      EXPECT_TRUE(plain.empty());
    }
    std::string plain;
    EXPECT_FALSE(a.open(n, unhex(c.aad) + "x", sealed, plain));
    EXPECT_FALSE(a.open(n, unhex(c.aad), sealed.substr(0, 15), plain));
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032VectorsAndRefusals) {
  const std::string prefix = unhex("302a300506032b6570032100");
  const std::string der1 = prefix + unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const std::string sig1 = unhex(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f059"
      "5bbe24655141438e7a100b");
  const std::string der2 = prefix + unhex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
  const std::string sig2 = unhex(
      "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4"
      "302aeeb00d291612bb0c00");
  EXPECT_TRUE(ed25519_verify(der1, "", sig1));
  EXPECT_TRUE(ed25519_verify(der2, unhex("72"), sig2));
  EXPECT_FALSE(ed25519_verify(der2, unhex("73"), sig2));                 // another message
  EXPECT_FALSE(ed25519_verify(der1, unhex("72"), sig2));                 // another key
  EXPECT_FALSE(ed25519_verify(der2, unhex("72"), sig2.substr(0, 63)));   // short signature
  EXPECT_FALSE(ed25519_verify(der2 + "x", unhex("72"), sig2));           // trailing bytes after the key
  EXPECT_FALSE(ed25519_verify("", unhex("72"), sig2));

  // The PEM form gives the same DER; other texts and key types fail.
  std::string pem = "-----BEGIN PUBLIC KEY-----\n" + base64_encode(der2) + "\n-----END PUBLIC KEY-----\n";
  auto read = ed25519_public_der(pem);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, der2);
  EXPECT_FALSE(ed25519_public_der("not a key"));
  const std::string x25519_der = unhex("302a300506032b656e032100") + std::string(32, '\x09');
  EXPECT_FALSE(ed25519_public_der("-----BEGIN PUBLIC KEY-----\n" + base64_encode(x25519_der) + "\n-----END PUBLIC KEY-----\n"));
}

}  // namespace
}  // namespace tolvo::crypto
