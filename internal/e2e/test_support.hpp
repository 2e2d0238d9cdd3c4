#pragma once
// Fixed keys and random sources for the package's tests.
#include <string>
#include <string_view>

#include "internal/e2e/e2e.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::e2e::test {

inline PrivateKey key_of(std::string_view raw) {
  PrivateKey k;
  std::copy_n(reinterpret_cast<const uint8_t*>(raw.data()), 32, k.bytes.begin());
  return k;
}
inline PublicKey pub_of(std::string_view raw) { return parse_public(raw).value(); }
inline std::string raw(const Bytes32& b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }
inline std::string unhex(std::string_view h) { return crypto::hex_decode(h).value(); }

// Hands out bytes in order; a read past the end fails as a short read would.
inline Random fixed_random(std::string bytes) {
  auto at = std::make_shared<size_t>(0);
  return [bytes = std::move(bytes), at](std::span<uint8_t> out) -> Status {
    if (bytes.size() - *at < out.size()) return fail("test: random source ran dry");
    std::copy_n(bytes.data() + *at, out.size(), reinterpret_cast<char*>(out.data()));
    *at += out.size();
    return {};
  };
}

// Public keys of small order: every X25519 result with them is all zero.
inline const std::string kLowOrder[] = {
    std::string(32, '\0'),
    unhex("0100000000000000000000000000000000000000000000000000000000000000"),
    unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"),
    unhex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157"),
    unhex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
};

}  // namespace tolvo::e2e::test
