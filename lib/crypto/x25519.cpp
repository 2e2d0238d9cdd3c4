#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lib/crypto/keys.hpp"

namespace tolvo::crypto {

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}

}  // namespace

Key32 x25519_public(const Key32& priv) {
  // Any 32 bytes are a valid X25519 private key, so a failure here is a broken library.
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  if (!key) broken("x25519 private key");
  Key32 pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    broken("x25519 public key");
  }
  return pub;
}

std::optional<Key32> x25519(const Key32& priv, const Key32& peer) {
  Pkey mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Pkey theirs(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer.data(), peer.size()));
  if (!mine || !theirs) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), theirs.get()) != 1) {
    return std::nullopt;
  }
  Key32 shared;
  size_t len = shared.size();
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) return std::nullopt;
  // OpenSSL already refuses the all-zero result; checked again so no build of it can let one by.
  static const Key32 zero{};
  if (CRYPTO_memcmp(shared.data(), zero.data(), shared.size()) == 0) return std::nullopt;
  return shared;
}

}  // namespace tolvo::crypto
