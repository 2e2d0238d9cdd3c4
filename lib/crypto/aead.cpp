#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "lib/crypto/keys.hpp"

namespace tolvo::crypto {

struct Aead::Ctx {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  ~Ctx() { EVP_CIPHER_CTX_free(c); }
};

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "crypto: aes-256-gcm %s failed\n", what);
  std::abort();
}

std::unique_ptr<Aead::Ctx> keyed(const Key32& key, bool encrypt) {
  auto ctx = std::make_unique<Aead::Ctx>();
  if (ctx->c == nullptr ||
      EVP_CipherInit_ex(ctx->c, EVP_aes_256_gcm(), nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) {
    broken("context");
  }
  // The default nonce length is already 12; set so a different default could not slip in.
  if (EVP_CIPHER_CTX_ctrl(ctx->c, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceLen), nullptr) != 1) {
    broken("nonce length");
  }
  return ctx;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Grows s to n bytes without zeroing what the cipher overwrites next. The size is returned from
// the capture: libstdc++ 12 hands the operation the grown capacity instead of n.
void grow(std::string& s, size_t n) {
  s.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

}  // namespace

Aead::Aead(const Key32& key) : key_(key) {}
Aead::Aead(Aead&&) noexcept = default;
Aead& Aead::operator=(Aead&&) noexcept = default;
Aead::~Aead() { OPENSSL_cleanse(key_.data(), key_.size()); }

void Aead::seal(const GcmNonce& nonce, std::string_view aad, std::string_view plain, std::string& out) {
  if (!enc_) enc_ = keyed(key_, true);
  EVP_CIPHER_CTX* c = enc_->c;
  // A null cipher and key keep the context's key schedule; only the nonce changes.
  if (EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) broken("nonce");
  int len = 0;
  if (!aad.empty() && EVP_EncryptUpdate(c, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    broken("aad");
  }
  size_t at = out.size();
  grow(out, at + plain.size() + kGcmTagLen);
  auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
  int written = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(c, dst, &len, bytes(plain), static_cast<int>(plain.size())) != 1) broken("seal");
    written = len;
  }
  if (EVP_EncryptFinal_ex(c, dst + written, &len) != 1) broken("seal");
  written += len;
  if (static_cast<size_t>(written) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagLen), dst + written) != 1) {
    broken("tag");
  }
}

bool Aead::open(const GcmNonce& nonce, std::string_view aad, std::string_view sealed, std::string& out) {
  out.clear();
  if (sealed.size() < kGcmTagLen) return false;
  if (!dec_) dec_ = keyed(key_, false);
  EVP_CIPHER_CTX* c = dec_->c;
  std::string_view cipher = sealed.substr(0, sealed.size() - kGcmTagLen);
  std::string_view tag = sealed.substr(cipher.size());
  if (EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data()) != 1) broken("nonce");
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(c, nullptr, &len, bytes(aad), static_cast<int>(aad.size())) != 1) {
    broken("aad");
  }
  grow(out, cipher.size());
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  if (!cipher.empty()) {
    if (EVP_DecryptUpdate(c, dst, &len, bytes(cipher), static_cast<int>(cipher.size())) != 1) broken("open");
    written = len;
  }
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagLen),
                          const_cast<unsigned char*>(bytes(tag))) != 1) {
    broken("tag");
  }
  if (EVP_DecryptFinal_ex(c, dst + written, &len) != 1) {
    // Unverified plaintext never leaves.
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  return true;
}

}  // namespace tolvo::crypto
