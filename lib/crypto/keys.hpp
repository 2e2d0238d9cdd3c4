#pragma once
// Thin OpenSSL wrappers for key agreement and sealing: X25519, HKDF-SHA256 and AES-256-GCM.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace tolvo::crypto {

using Key32 = std::array<uint8_t, 32>;

// The X25519 public key of a raw 32-byte private scalar (clamped inside the multiplication).
Key32 x25519_public(const Key32& priv);
// The X25519 shared secret, or nullopt when the multiplication fails or gives the all-zero value
// (a low-order peer key): callers treat both as a peer that does not hold its key.
std::optional<Key32> x25519(const Key32& priv, const Key32& peer);

// An Ed25519 public key in PEM ("-----BEGIN PUBLIC KEY-----") as its DER SubjectPublicKeyInfo;
// fails for any other text or key type.
Result<std::string> ed25519_public_der(std::string_view pem);
// Whether signature is a valid Ed25519 signature of message under the DER public key.
bool ed25519_verify(std::string_view public_der, std::string_view message, std::string_view signature);

// HKDF-SHA256 (RFC 5869), extract then expand, filling out. An empty salt means HashLen zero
// bytes, as the RFC says.
Status hkdf_sha256(std::string_view ikm, std::string_view salt, std::string_view info, std::span<uint8_t> out);

inline constexpr size_t kGcmNonceLen = 12;
inline constexpr size_t kGcmTagLen = 16;
using GcmNonce = std::array<uint8_t, kGcmNonceLen>;

// AES-256-GCM under one key. The cipher context for each direction is keyed once, on its first
// use; every later seal or open only sets a new nonce, so the key schedule is not redone per
// message. Not safe for concurrent use.
class Aead {
 public:
  // Aborts when OpenSSL cannot make the context: with a 32-byte key that is a broken library.
  explicit Aead(const Key32& key);
  Aead(Aead&&) noexcept;
  Aead& operator=(Aead&&) noexcept;
  ~Aead();

  // Appends the ciphertext of plain and then the 16-byte tag to out.
  void seal(const GcmNonce& nonce, std::string_view aad, std::string_view plain, std::string& out);
  // Opens sealed (ciphertext then tag) into out, replacing its content; false when the tag does
  // not verify or sealed is shorter than a tag. out is cleared on failure.
  bool open(const GcmNonce& nonce, std::string_view aad, std::string_view sealed, std::string& out);

  struct Ctx;  // one OpenSSL cipher context

 private:
  Key32 key_;
  std::unique_ptr<Ctx> enc_;
  std::unique_ptr<Ctx> dec_;
};

}  // namespace tolvo::crypto
