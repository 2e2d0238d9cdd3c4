#include <vector>

#include <openssl/crypto.h>

#include "internal/e2e/e2e.hpp"
#include "internal/e2e/handshake.hpp"
#include "internal/e2e/labels.hpp"

namespace tolvo::e2e {

std::array<uint8_t, kHeadLen> head(uint8_t kind) { return {'Q', '1', kind}; }

crypto::GcmNonce nonce(uint64_t counter) {
  crypto::GcmNonce n{};
  for (int i = 0; i < 8; ++i) n[11 - i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

Result<Fresh> fresh(const Random& random) {
  std::array<uint8_t, 64> b;
  TRY_STATUS(random(b));
  Fresh f;
  std::copy_n(b.begin(), 32, f.key.bytes.begin());
  std::copy_n(b.begin() + 32, 32, f.nonce.begin());
  return f;
}

Result<Bytes32> dh(const PrivateKey& priv, const PublicKey& peer) {
  auto shared = crypto::x25519(priv.bytes, peer.bytes);
  if (!shared) return fail(ErrConfirm);
  return *shared;
}

std::pair<Session, std::string> Handshake::reply(const Bytes32& m2p, const Bytes32& p2m, const PublicKey& mac_eph,
                                                 const Bytes32& mac_nonce) {
  Session s(m2p, p2m);
  auto h = head(kKindReply);
  std::string out(view(h));
  out += view(mac_eph.bytes);
  out += view(mac_nonce);
  s.send_.seal(nonce(0), view(h), {}, out);
  s.send_n_ = 1;
  return {std::move(s), std::move(out)};
}

Result<std::string> Session::seal(std::string_view plain) {
  if (plain.size() > kMaxPlain) return fail(ErrSize);
  auto h = head(kKindData);
  std::string frame;
  frame.reserve(kHeadLen + plain.size() + kTagLen);
  frame.append(view(h));
  send_.seal(nonce(send_n_), view(h), plain, frame);
  ++send_n_;
  return frame;
}

Result<std::string> Session::open(std::string_view frame) {
  if (frame.size() < kHeadLen + kTagLen || !has_head(frame, kKindData)) return fail(ErrFrame);
  std::string plain;
  if (!recv_.open(nonce(recv_n_), frame.substr(0, kHeadLen), frame.substr(kHeadLen), plain)) return fail(ErrOpen);
  if (plain.size() > kMaxPlain) return fail(ErrSize);
  ++recv_n_;
  return plain;
}

Result<ChannelKeys> schedule(std::string_view label, std::string_view ikm, const Bytes32& phone_nonce,
                             const Bytes32& mac_nonce, const PublicKey& phone_static, const PublicKey& mac_static,
                             const PublicKey& phone_eph, const PublicKey& mac_eph, std::span<uint8_t> extra) {
  std::string salt = std::string(view(phone_nonce)) + std::string(view(mac_nonce));
  std::string info(label);
  for (const auto* k : {&phone_static, &mac_static, &phone_eph, &mac_eph}) info += view(k->bytes);
  std::vector<uint8_t> okm(64 + extra.size());
  TRY_STATUS(crypto::hkdf_sha256(ikm, salt, info, okm));
  ChannelKeys keys;
  std::copy_n(okm.begin(), 32, keys.p2m.begin());
  std::copy_n(okm.begin() + 32, 32, keys.m2p.begin());
  std::copy(okm.begin() + 64, okm.end(), extra.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  return keys;
}

Result<ChannelKeys> derive(const Bytes32& static_dh, const Bytes32& eph_dh, const PublicKey& phone_static,
                           const PublicKey& mac_static, const PublicKey& phone_eph, const PublicKey& mac_eph,
                           const Bytes32& phone_nonce, const Bytes32& mac_nonce) {
  std::string ikm = std::string(view(static_dh)) + std::string(view(eph_dh));
  return TRY_WRAP(
      schedule(kChannelLabel, ikm, phone_nonce, mac_nonce, phone_static, mac_static, phone_eph, mac_eph), "e2e: derive");
}

Result<Accepted> accept(const PrivateKey& mac, const PublicKey& phone, std::string_view hello) {
  return accept(mac, phone, hello, secure_random());
}

Result<Accepted> accept(const PrivateKey& mac, const PublicKey& phone, std::string_view hello, const Random& random) {
  if (hello.size() != kHelloLen || !has_head(hello, kKindHello)) return fail(ErrFrame);
  PublicKey phone_eph = TRY(parse_public(hello.substr(3, kKeyLen)));
  Fresh f = TRY(fresh(random));
  Bytes32 static_dh = TRY(dh(mac, phone));
  Bytes32 eph_dh = TRY(dh(f.key, phone_eph));
  PublicKey mac_eph = f.key.public_key();
  ChannelKeys keys = TRY(derive(static_dh, eph_dh, phone, mac.public_key(), phone_eph, mac_eph,
                                bytes32(hello, 35), f.nonce));
  auto [session, reply] = Handshake::reply(keys.m2p, keys.p2m, mac_eph, f.nonce);
  return Accepted{std::move(session), std::move(reply)};
}

}  // namespace tolvo::e2e
