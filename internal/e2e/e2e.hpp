#pragma once
// The bridge's end-to-end key and the cryptography of its channels, joins and boxes: bytes and
// keys only. The byte layouts are told in docs/wire-protocol.md.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/crypto/keys.hpp"
#include "lib/log/log.hpp"

namespace tolvo::e2e {

inline const Error ErrFrame = Error::sentinel("e2e: bad frame");
inline const Error ErrOpen = Error::sentinel("e2e: frame failed to open");
inline const Error ErrSize = Error::sentinel("e2e: frame too large");
inline const Error ErrConfirm = Error::sentinel("e2e: the other side does not hold the paired key");
inline const Error ErrBox = Error::sentinel("e2e: the account box did not open");
inline const Error ErrPSK = Error::sentinel("e2e: bad invite secret");

inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 32;
inline constexpr size_t kHeadLen = 3;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kHelloLen = 67;
inline constexpr size_t kJoinHelloLen = 99;
inline constexpr size_t kReplyLen = 83;
inline constexpr size_t kMaxPlain = 65536;
inline constexpr size_t kInviteIdLen = 16;
inline constexpr size_t kPskLen = 32;
inline constexpr size_t kBoxExtra = 51;
inline constexpr size_t kMaxBoxPlain = 6093;
inline constexpr size_t kAccountHead = 35;
inline constexpr size_t kMaxAccountPlain = 98304;

inline constexpr uint8_t kKindHello = 1;
inline constexpr uint8_t kKindReply = 2;
inline constexpr uint8_t kKindData = 3;
inline constexpr uint8_t kKindJoin = 4;
inline constexpr uint8_t kKindBox = 16;
inline constexpr uint8_t kKindAccount = 32;

// The one curve of every key here.
inline constexpr std::string_view kCurve = "X25519";

using Bytes32 = std::array<uint8_t, 32>;

struct PublicKey {
  Bytes32 bytes{};
  bool operator==(const PublicKey&) const = default;
};

// Any 32 bytes are a private key: the scalar is clamped inside the multiplication.
struct PrivateKey {
  Bytes32 bytes{};
  PublicKey public_key() const { return {crypto::x25519_public(bytes)}; }
};

// Fills its argument with random bytes or fails; a failure is passed up unchanged.
using Random = std::function<Status(std::span<uint8_t>)>;
// The system's secure random source.
const Random& secure_random();

// The long-term key in <dir>/e2e.json, made when the file is missing. A file that is there but
// does not hold a key is set aside as "e2e.json.damaged-<UTC time>" (a warning goes to log) and
// a new key is made; a file that cannot be read is a failure, so a passing fault never replaces
// the key that every paired phone knows.
Result<PrivateKey> load_or_create(const std::filesystem::path& dir, log::Logger& log);

// Exactly 32 raw bytes, else ErrFrame. Low-order points pass here; the DH step refuses them.
Result<PublicKey> parse_public(std::string_view raw);
// Padded standard base64 of 32 bytes, else ErrFrame.
Result<PublicKey> parse_public_b64(std::string_view text);

// The 3-byte head "Q1" and the kind.
std::array<uint8_t, kHeadLen> head(uint8_t kind);
// Four zero bytes, then the counter in big-endian order.
crypto::GcmNonce nonce(uint64_t counter);
// An ephemeral private key and a 32-byte nonce from exactly 64 bytes of the random source.
struct Fresh {
  PrivateKey key;
  Bytes32 nonce{};
};
Result<Fresh> fresh(const Random& random);

// One open channel. Seal and Open touch separate halves, so one task may seal while another
// opens; each must be called by one task at a time.
class Session {
 public:
  Session(const Bytes32& m2p, const Bytes32& p2m) : send_(m2p), recv_(p2m) {}

  // A data frame of plain (at most kMaxPlain bytes, else ErrSize and no change).
  Result<std::string> seal(std::string_view plain);
  // The plaintext of the next frame in order; ErrFrame, ErrOpen or ErrSize leave the counter.
  Result<std::string> open(std::string_view frame);

  uint64_t send_n() const { return send_n_; }
  uint64_t recv_n() const { return recv_n_; }

 private:
  friend struct Handshake;
  crypto::Aead send_;
  crypto::Aead recv_;
  uint64_t send_n_ = 0;
  uint64_t recv_n_ = 0;
};

struct ChannelKeys {
  Bytes32 p2m{};  // phone to Mac
  Bytes32 m2p{};  // Mac to phone
};
// The channel key schedule.
Result<ChannelKeys> derive(const Bytes32& static_dh, const Bytes32& eph_dh, const PublicKey& phone_static,
                           const PublicKey& mac_static, const PublicKey& phone_eph, const PublicKey& mac_eph,
                           const Bytes32& phone_nonce, const Bytes32& mac_nonce);

struct Accepted {
  Session session;
  std::string reply;  // 83 bytes, sent unchanged
};
// The Mac side of the channel handshake for a phone whose key was enrolled beforehand.
Result<Accepted> accept(const PrivateKey& mac, const PublicKey& phone, std::string_view hello);
Result<Accepted> accept(const PrivateKey& mac, const PublicKey& phone, std::string_view hello, const Random& random);

// The invite's pre-shared key from its 32-byte secret and 16-byte id; ErrPSK for other lengths.
Result<Bytes32> invite_psk(std::string_view secret, std::string_view id);

struct JoinKeys {
  Bytes32 p2m{};
  Bytes32 m2p{};
  std::string code;  // four decimal digits
};
// The join key schedule: the channel schedule's inputs with the pre-shared key mixed in.
Result<JoinKeys> derive_join(const Bytes32& static_dh, const Bytes32& eph_dh, const Bytes32& psk,
                             const PublicKey& phone_static, const PublicKey& mac_static, const PublicKey& phone_eph,
                             const PublicKey& mac_eph, const Bytes32& phone_nonce, const Bytes32& mac_nonce);
// Four big-endian bytes modulo 10000, as four digits with leading zeros.
std::string join_code(std::span<const uint8_t, 4> bytes);

struct Joined {
  Session session;
  PublicKey phone;   // the key the phone will be known by
  std::string code;  // shown to the owner to compare with the phone's
  std::string reply;
};
// The Mac side of a join by invite: the phone proves the invite by the pre-shared key inside
// the schedule, so its first data frame opens only when it used the invite's secret and id.
Result<Joined> accept_join(const PrivateKey& mac, std::string_view hello, std::string_view psk);
Result<Joined> accept_join(const PrivateKey& mac, std::string_view hello, std::string_view psk, const Random& random);

// A pairing box of at most kMaxBoxPlain bytes, sealed to a browser's key.
Result<std::string> seal_to(const PublicKey& to, std::string_view data);
Result<std::string> seal_to(const PublicKey& to, std::string_view data, const Random& random);

// An account box of at most kMaxAccountPlain bytes, sealed to a one-time key and bound to code.
Result<std::string> seal_account(const PublicKey& to, std::string_view code, std::string_view bundle);
Result<std::string> seal_account(const PublicKey& to, std::string_view code, std::string_view bundle,
                                 const Random& random);
// Every failure to open is ErrBox, so a wrong code and a damaged box look alike.
Result<std::string> open_account(const PrivateKey& own, std::string_view code, std::string_view box);
Result<Bytes32> account_key(const Bytes32& shared, const PublicKey& eph, const PublicKey& recipient,
                            std::string_view code);

}  // namespace tolvo::e2e
