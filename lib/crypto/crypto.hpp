#pragma once
// Thin OpenSSL wrappers and the text codecs.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tolvo::crypto {

using Sha256 = std::array<uint8_t, 32>;

Sha256 sha256(std::string_view data);
std::string sha256_hex(std::string_view data);
Sha256 hmac_sha256(std::string_view key, std::string_view data);

// SHA-256 over data given in pieces, for input too large to hold at once.
class Sha256Stream {
 public:
  Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream();
  void update(std::string_view piece);
  // The digest of everything given; the stream then starts again empty.
  Sha256 finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};

// Bytes from the system's secure random source; aborts the process when it fails
// (there is no safe way on without randomness).
std::string random_bytes(size_t n);
void random_fill(std::span<uint8_t> out);

// Equal length and content, in time that depends only on the length.
bool constant_time_equal(std::string_view a, std::string_view b);

// Lowercase hexadecimal.
std::string hex_encode(std::string_view bytes);
Result<std::string> hex_decode(std::string_view text);

enum class B64 { Std, StdRaw, Url, UrlRaw };  // Raw: no '=' padding
std::string base64_encode(std::string_view bytes, B64 kind = B64::Std);
// Strict: padding exactly as the kind says, zero spare bits in the last symbol, and no
// character outside the alphabet (line breaks included).
Result<std::string> base64_decode(std::string_view text, B64 kind = B64::Std);

inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tolvo::crypto
