// VNC authentication's DES through OpenSSL: three-key DES with the one key three times is
// single DES and needs no legacy provider.
#include <openssl/evp.h>

#include <memory>

#include "lib/base/strings.hpp"
#include "tolvo-screen/rfb.hpp"

namespace tolvo::helper {

std::string vnc_response(std::string_view challenge, std::string_view password) {
  uint8_t key[24] = {};
  size_t i = 0;
  for (int k = 0; k < 8 && i < password.size(); ++k) {
    const uint8_t b = static_cast<uint8_t>(str::next_char(password, i) & 0xFF);
    uint8_t m = 0;
    for (int bit = 0; bit < 8; ++bit) m |= ((b >> bit) & 1) << (7 - bit);  // each key byte mirrored
    key[k] = key[k + 8] = key[k + 16] = m;
  }
  std::string in(challenge.substr(0, 16));
  in.resize(16, '\0');
  std::string out(16, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, key, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(in.data()), 16) != 1 ||
      n != 16) {
    return std::string(16, '\0');
  }
  return out;
}

}  // namespace tolvo::helper
