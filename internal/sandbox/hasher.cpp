#include "internal/sandbox/hasher.hpp"

#include <openssl/evp.h>

#include "lib/crypto/crypto.hpp"

namespace tolvo::sandbox {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Hasher::Hasher() : impl_(std::make_unique<Impl>()) { reset(); }
Hasher::~Hasher() = default;

void Hasher::reset() { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }

void Hasher::add(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

std::string Hasher::hex() const {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, impl_->ctx);
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(copy, out, &n);
  EVP_MD_CTX_free(copy);
  return crypto::hex_encode(std::string_view(reinterpret_cast<const char*>(out), n));
}

}  // namespace tolvo::sandbox
