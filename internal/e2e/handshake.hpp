#pragma once
// Pieces the channel and join handshakes share; not part of the package's interface.
#include <string>
#include <string_view>
#include <utility>

#include "internal/e2e/e2e.hpp"

namespace tolvo::e2e {

inline std::string_view view(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
// The 32 bytes at off of s; the caller has checked the length.
inline Bytes32 bytes32(std::string_view s, size_t off = 0) {
  Bytes32 b;
  std::copy_n(reinterpret_cast<const uint8_t*>(s.data()) + off, b.size(), b.begin());
  return b;
}
inline bool has_head(std::string_view frame, uint8_t kind) {
  return frame.size() >= kHeadLen && frame[0] == 'Q' && frame[1] == '1' && static_cast<uint8_t>(frame[2]) == kind;
}

// X25519, with a failed or all-zero result as ErrConfirm.
Result<Bytes32> dh(const PrivateKey& priv, const PublicKey& peer);

// HKDF-SHA256 over ikm with the two nonces as salt and label then the four public keys as info,
// the shape both channel schedules share: p2m, m2p, then extra.size() more bytes into extra.
Result<ChannelKeys> schedule(std::string_view label, std::string_view ikm, const Bytes32& phone_nonce,
                             const Bytes32& mac_nonce, const PublicKey& phone_static, const PublicKey& mac_static,
                             const PublicKey& phone_eph, const PublicKey& mac_eph, std::span<uint8_t> extra = {});

struct Handshake {
  // The session of both keys with its first Mac-to-phone counter spent on the reply, and the
  // 83-byte reply: head, Mac ephemeral key, Mac nonce, tag of nothing under counter 0.
  static std::pair<Session, std::string> reply(const Bytes32& m2p, const Bytes32& p2m, const PublicKey& mac_eph,
                                               const Bytes32& mac_nonce);
};

}  // namespace tolvo::e2e
