#pragma once
// Fixed texts mixed into the pairing package's hashes. Every build of the bridge, and the phone
// app where it computes the same value, must use these bytes unchanged.
#include <string_view>

namespace tolvo::pair {

// SHA-256("pelk-stream/v1\n" + key hash): the stream name of the direct link.
inline constexpr std::string_view kStreamLabel = "pelk-stream/v1\n";
// HMAC-SHA256(key hash text, "pelk-prove/v1\n" + nonce): a device's local-network proof.
inline constexpr std::string_view kProofLabel = "pelk-prove/v1\n";
// SHA-256("pelk-guests/v1\n" + pairing key hash): binds guests.json to the pairing key.
inline constexpr std::string_view kGuestEpochLabel = "pelk-guests/v1\n";
// The tag of the pairing key that sealed a host grant.
inline constexpr std::string_view kGrantTagLabel = "pelk-grant-tag/v1\n";
// The seal over a host grant.
inline constexpr std::string_view kGrantSealLabel = "pelk-grant-seal/v1\n";

}  // namespace tolvo::pair
