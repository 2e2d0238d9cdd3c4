#pragma once
// A phone (and a browser, and a second bridge) for tests: the other end of every e2e exchange,
// written from docs/wire-protocol.md on OpenSSL alone. It shares no code with the package, so a
// mistake in a derivation or layout shows as a mismatch instead of passing on both sides.
// Bytes travel as std::string.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::e2e_phone {

std::string public_of(std::string_view priv);
// The X25519 shared secret; empty when the peer key is refused or the result is all zero.
std::string shared(std::string_view priv, std::string_view pub);
// HKDF-SHA256 written out from RFC 5869 over HMAC-SHA256.
std::string hkdf(std::string_view ikm, std::string_view salt, std::string_view info, size_t n);
// AES-256-GCM: ciphertext then tag.
std::string gcm_seal(std::string_view key, std::string_view nonce, std::string_view aad, std::string_view plain);
std::optional<std::string> gcm_open(std::string_view key, std::string_view nonce, std::string_view aad,
                                    std::string_view sealed);
std::string counter_nonce(uint64_t n);

// The phone's half of an open channel: it seals from counter 0 and expects the Mac's first
// data frame at counter 1, the reply having spent counter 0 of that direction.
struct Channel {
  std::string p2m, m2p;
  std::string code;  // joins only
  uint64_t send_n = 0, recv_n = 1;
  std::string seal(std::string_view plain);
  // Advances only when the frame opens.
  std::optional<std::string> open(std::string_view frame);
  // A frame sealed at counter n without touching send_n (for replays and reorderings).
  std::string seal_at(uint64_t n, std::string_view plain) const;
};

struct Phone {
  std::string priv, pub;        // long-term key
  std::string eph_priv, nonce;  // of the last hello
  explicit Phone(std::string long_term_priv);

  std::string hello(std::string eph, std::string nonce32);
  std::string join_hello(std::string eph, std::string nonce32);
  // The 83-byte reply the Mac must send for this hello, given its ephemeral key and nonce.
  std::string expected_reply(std::string_view mac_pub, std::string_view mac_eph_priv, std::string_view mac_nonce,
                             std::string_view psk = {}) const;
  // Checks the reply (length, head, tag) and opens the channel; nullopt when it is not right.
  // psk empty: an ordinary channel; else the join schedule.
  std::optional<Channel> finish(std::string_view mac_pub, std::string_view reply, std::string_view psk = {}) const;

 private:
  Channel keys(std::string_view mac_pub, std::string_view mac_eph_pub, std::string_view mac_nonce,
               std::string_view psk) const;
};

std::string invite_psk(std::string_view secret, std::string_view id);

std::optional<std::string> open_pairbox(std::string_view priv, std::string_view box);
std::optional<std::string> open_account(std::string_view priv, std::string_view code, std::string_view box);
std::string seal_account(std::string_view to, std::string_view code, std::string_view bundle, std::string_view eph);

}  // namespace tolvo::e2e_phone
