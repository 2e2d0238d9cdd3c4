#include "lib/crypto/crypto.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace tolvo::crypto {

Sha256 sha256(std::string_view data) {
  // Looked up once: SHA256() looks the algorithm up by name on every call, under a lock that
  // every request's token check would share.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Sha256 out;
  unsigned int len = 0;
  if (!md || !EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) || len != out.size()) {
    std::fputs("crypto: sha-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  auto d = sha256(data);
  return hex_encode(as_text(d));
}

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    std::fputs("crypto: sha-256 context failed\n", stderr);
    std::abort();
  }
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::update(std::string_view piece) {
  if (piece.empty()) return;
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

Sha256 Sha256Stream::finish() {
  Sha256 out;
  unsigned int len = 0;
  auto* c = static_cast<EVP_MD_CTX*>(ctx_);
  if (EVP_DigestFinal_ex(c, out.data(), &len) != 1 || len != out.size() ||
      EVP_DigestInit_ex(c, EVP_sha256(), nullptr) != 1) {
    std::fputs("crypto: sha-256 failed\n", stderr);
    std::abort();
  }
  return out;
}

Sha256 hmac_sha256(std::string_view key, std::string_view data) {
  Sha256 out;
  unsigned int len = 0;
  // An empty key still needs a valid pointer.
  static const unsigned char empty = 0;
  const unsigned char* k = key.empty() ? &empty : reinterpret_cast<const unsigned char*>(key.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out.data(), &len) ||
      len != out.size()) {
    std::fputs("crypto: hmac-sha256 failed\n", stderr);
    std::abort();
  }
  return out;
}

void random_fill(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; large requests go in pieces.
  size_t off = 0;
  while (off < out.size()) {
    size_t n = std::min<size_t>(out.size() - off, 1 << 30);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) {
      std::fputs("crypto: the secure random source failed\n", stderr);
      std::abort();
    }
    off += n;
  }
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  random_fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hex_encode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 0x0F];
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return fail("hex: odd length hex string");
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) {
      size_t at = hi < 0 ? i : i + 1;
      return failf("hex: invalid byte {:#04x} at offset {}", static_cast<unsigned char>(text[at]), at);
    }
    out += static_cast<char>((hi << 4) | lo);
  }
  return out;
}

namespace {

const char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool is_url(B64 k) { return k == B64::Url || k == B64::UrlRaw; }
bool is_padded(B64 k) { return k == B64::Std || k == B64::Url; }

struct DecodeTable {
  int8_t v[256];
  explicit DecodeTable(const char* alphabet) {
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
};

}  // namespace

std::string base64_encode(std::string_view bytes, B64 kind) {
  const char* a = is_url(kind) ? kUrl : kStd;
  bool pad = is_padded(kind);
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    out += a[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += a[v >> 18 & 63];
    out += a[v >> 12 & 63];
    out += a[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text, B64 kind) {
  static const DecodeTable std_table(kStd), url_table(kUrl);
  const DecodeTable& t = is_url(kind) ? url_table : std_table;
  std::string_view body = text;
  if (is_padded(kind)) {
    if (text.size() % 4 != 0) return fail("base64: input length is not a multiple of 4");
    size_t pads = 0;
    while (pads < 2 && pads < body.size() && body[body.size() - 1 - pads] == '=') ++pads;
    body.remove_suffix(pads);
  } else if (text.size() % 4 == 1) {
    return fail("base64: invalid input length");
  }
  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    int v = t.v[static_cast<unsigned char>(body[i])];
    if (v < 0) return failf("base64: illegal data at input byte {}", i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xFF);
    }
  }
  // A lone symbol in the last quantum carries fewer than 8 bits.
  if (body.size() % 4 == 1) return failf("base64: illegal data at input byte {}", body.size() - 1);
  // The bits left over past the last whole byte must be zero, so every byte string has one
  // encoding only ("AB==" and "AC==" are not both accepted for the same byte).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return failf("base64: illegal data at input byte {}", body.size() - 1);
  return out;
}

}  // namespace tolvo::crypto
