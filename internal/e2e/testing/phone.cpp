#include "internal/e2e/testing/phone.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tolvo::e2e_phone {

namespace {

const std::string kChannel = "pelk-mobile e2e v1";
const std::string kInvites = "pelk-invites v1";
const std::string kJoin = "pelk-join keys v1";
const std::string kPairbox = "pelk-mobile pairbox v1";
const std::string kAccount = "pelk-mobile account box v1";

const unsigned char* u(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
std::string hd(char kind) { return std::string("Q1") + kind; }

std::string hmac(std::string_view key, std::string_view data) {
  unsigned char out[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u(data), data.size(), out, &len);
  return std::string(reinterpret_cast<char*>(out), len);
}

}  // namespace

std::string public_of(std::string_view priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(priv), priv.size());
  std::string pub(32, '\0');
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(pub.data()), &len);
  EVP_PKEY_free(k);
  return pub;
}

std::string shared(std::string_view priv, std::string_view pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(priv), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(pub), pub.size());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
  std::string out(32, '\0');
  size_t len = 32;
  bool ok = b != nullptr && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(b);
  EVP_PKEY_free(a);
  if (!ok || out == std::string(32, '\0')) return {};
  return out;
}

std::string hkdf(std::string_view ikm, std::string_view salt, std::string_view info, size_t n) {
  std::string prk = hmac(salt.empty() ? std::string(32, '\0') : std::string(salt), ikm);
  std::string okm, t;
  for (unsigned char i = 1; okm.size() < n; ++i) {
    t = hmac(prk, t + std::string(info) + static_cast<char>(i));
    okm += t;
  }
  return okm.substr(0, n);
}

std::string gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, u(key), u(nonce));
  int len = 0;
  EVP_EncryptUpdate(c, nullptr, &len, u(aad), static_cast<int>(aad.size()));
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(c, o, &len, u(plain), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, o + plain.size(), &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, o + plain.size());
  EVP_CIPHER_CTX_free(c);
  return out;
}

std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                    std::string_view sealed) {
  if (sealed.size() < 16) return std::nullopt;
  size_t n = sealed.size() - 16;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, u(key), u(nonce));
  int len = 0;
  EVP_DecryptUpdate(c, nullptr, &len, u(aad), static_cast<int>(aad.size()));
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_DecryptUpdate(c, o, &len, u(sealed), static_cast<int>(n));
  std::string tag(sealed.substr(n));
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
  bool ok = EVP_DecryptFinal_ex(c, o + n, &len) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return std::nullopt;
  return out;
}

std::string counter_nonce(uint64_t n) {
  std::string out(12, '\0');
  for (int i = 11; i >= 4; --i, n >>= 8) out[i] = static_cast<char>(n & 0xff);
  return out;
}

std::string Channel::seal_at(uint64_t n, std::string_view plain) const {
  return hd(3) + gcm_seal(p2m, counter_nonce(n), hd(3), plain);
}

std::string Channel::seal(std::string_view plain) { return seal_at(send_n++, plain); }

std::optional<std::string> Channel::open(std::string_view frame) {
  if (frame.size() < 19 || frame.substr(0, 3) != hd(3)) return std::nullopt;
  auto plain = gcm_open(m2p, counter_nonce(recv_n), frame.substr(0, 3), frame.substr(3));
  if (plain) ++recv_n;
  return plain;
}

Phone::Phone(std::string long_term_priv) : priv(std::move(long_term_priv)), pub(public_of(priv)) {}

std::string Phone::hello(std::string eph, std::string nonce32) {
  eph_priv = std::move(eph);
  nonce = std::move(nonce32);
  return hd(1) + public_of(eph_priv) + nonce;
}

std::string Phone::join_hello(std::string eph, std::string nonce32) {
  eph_priv = std::move(eph);
  nonce = std::move(nonce32);
  return hd(4) + pub + public_of(eph_priv) + nonce;
}

Channel Phone::keys(std::string_view mac_pub, std::string_view mac_eph_pub, std::string_view mac_nonce,
                    std::string_view psk) const {
  std::string ikm = shared(priv, mac_pub) + shared(eph_priv, mac_eph_pub) + std::string(psk);
  std::string info = (psk.empty() ? kChannel : kJoin) + pub + std::string(mac_pub) + public_of(eph_priv) +
                     std::string(mac_eph_pub);
  std::string okm = hkdf(ikm, nonce + std::string(mac_nonce), info, psk.empty() ? 64 : 68);
  Channel ch;
  ch.p2m = okm.substr(0, 32);
  ch.m2p = okm.substr(32, 32);
  if (!psk.empty()) {
    uint32_t v = 0;
    for (int i = 64; i < 68; ++i) v = (v << 8) | static_cast<unsigned char>(okm[i]);
    std::string digits = std::to_string(v % 10000);
    ch.code = std::string(4 - digits.size(), '0') + digits;
  }
  return ch;
}

std::string Phone::expected_reply(std::string_view mac_pub, std::string_view mac_eph_priv,
                                  std::string_view mac_nonce, std::string_view psk) const {
  std::string eph_pub = public_of(mac_eph_priv);
  Channel ch = keys(mac_pub, eph_pub, mac_nonce, psk);
  return hd(2) + eph_pub + std::string(mac_nonce) + gcm_seal(ch.m2p, counter_nonce(0), hd(2), "");
}

std::optional<Channel> Phone::finish(std::string_view mac_pub, std::string_view reply, std::string_view psk) const {
  if (reply.size() != 83 || reply.substr(0, 3) != hd(2)) return std::nullopt;
  Channel ch = keys(mac_pub, reply.substr(3, 32), reply.substr(35, 32), psk);
  if (gcm_seal(ch.m2p, counter_nonce(0), hd(2), "") != reply.substr(67)) return std::nullopt;
  return ch;
}

std::string invite_psk(std::string_view secret, std::string_view id) { return hkdf(secret, kInvites, id, 32); }

std::optional<std::string> open_pairbox(std::string_view priv, std::string_view box) {
  if (box.size() < 51 || box.substr(0, 3) != hd(16)) return std::nullopt;
  std::string s = shared(priv, box.substr(3, 32));
  if (s.empty()) return std::nullopt;
  std::string key = hkdf(s, std::string(32, '\0'), kPairbox, 32);
  std::string aad = std::string(box.substr(0, 35)) + public_of(priv);
  return gcm_open(key, std::string(12, '\0'), aad, box.substr(35));
}

std::optional<std::string> open_account(std::string_view priv, std::string_view code, std::string_view box) {
  if (box.size() < 51 || box.substr(0, 3) != hd(32)) return std::nullopt;
  std::string eph = std::string(box.substr(3, 32));
  std::string s = shared(priv, eph);
  if (s.empty()) return std::nullopt;
  std::string me = public_of(priv);
  std::string key = hkdf(s, code, kAccount + eph + me, 32);
  return gcm_open(key, std::string(12, '\0'), std::string(box.substr(0, 35)) + me + std::string(code),
                  box.substr(35));
}

std::string seal_account(std::string_view to, std::string_view code, std::string_view bundle, std::string_view eph) {
  std::string eph_pub = public_of(eph);
  std::string key = hkdf(shared(eph, to), code, kAccount + eph_pub + std::string(to), 32);
  std::string start = hd(32) + eph_pub;
  return start + gcm_seal(key, std::string(12, '\0'), start + std::string(to) + std::string(code), bundle);
}

}  // namespace tolvo::e2e_phone
