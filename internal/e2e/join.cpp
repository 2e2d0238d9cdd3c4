#include <cstdio>

#include "internal/e2e/e2e.hpp"
#include "internal/e2e/handshake.hpp"
#include "internal/e2e/labels.hpp"

namespace tolvo::e2e {

Result<Bytes32> invite_psk(std::string_view secret, std::string_view id) {
  if (secret.size() != kPskLen || id.size() != kInviteIdLen) return fail(ErrPSK);
  Bytes32 psk;
  TRY_WRAP(crypto::hkdf_sha256(secret, kInviteLabel, id, psk), "e2e: invite key");
  return psk;
}

std::string join_code(std::span<const uint8_t, 4> b) {
  uint32_t n = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  char out[5];
  std::snprintf(out, sizeof out, "%04u", static_cast<unsigned>(n % 10000));
  return out;
}

Result<JoinKeys> derive_join(const Bytes32& static_dh, const Bytes32& eph_dh, const Bytes32& psk,
                             const PublicKey& phone_static, const PublicKey& mac_static, const PublicKey& phone_eph,
                             const PublicKey& mac_eph, const Bytes32& phone_nonce, const Bytes32& mac_nonce) {
  std::string ikm = std::string(view(static_dh)) + std::string(view(eph_dh)) + std::string(view(psk));
  std::array<uint8_t, 4> code;
  ChannelKeys keys = TRY_WRAP(
      schedule(kJoinLabel, ikm, phone_nonce, mac_nonce, phone_static, mac_static, phone_eph, mac_eph, code),
      "e2e: derive join");
  return JoinKeys{keys.p2m, keys.m2p, join_code(code)};
}

Result<Joined> accept_join(const PrivateKey& mac, std::string_view hello, std::string_view psk) {
  return accept_join(mac, hello, psk, secure_random());
}

Result<Joined> accept_join(const PrivateKey& mac, std::string_view hello, std::string_view psk,
                           const Random& random) {
  if (psk.size() != kPskLen) return fail(ErrPSK);
  if (hello.size() != kJoinHelloLen || !has_head(hello, kKindJoin)) return fail(ErrFrame);
  PublicKey phone = TRY(parse_public(hello.substr(3, kKeyLen)));
  PublicKey phone_eph = TRY(parse_public(hello.substr(35, kKeyLen)));
  Fresh f = TRY(fresh(random));
  Bytes32 static_dh = TRY(dh(mac, phone));
  Bytes32 eph_dh = TRY(dh(f.key, phone_eph));
  PublicKey mac_eph = f.key.public_key();
  JoinKeys keys = TRY(derive_join(static_dh, eph_dh, bytes32(psk), phone, mac.public_key(), phone_eph, mac_eph,
                                  bytes32(hello, 67), f.nonce));
  auto [session, reply] = Handshake::reply(keys.m2p, keys.p2m, mac_eph, f.nonce);
  return Joined{std::move(session), phone, std::move(keys.code), std::move(reply)};
}

}  // namespace tolvo::e2e
