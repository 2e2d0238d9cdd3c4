#pragma once
// The fixed texts of the key derivations. The phone app, browsers and other bridges derive the
// same keys, so each value is part of the wire format (docs/wire-protocol.md) and never changes
// without a new version in the text.
#include <string_view>

namespace tolvo::e2e {

inline constexpr std::string_view kChannelLabel = "pelk-mobile e2e v1";
inline constexpr std::string_view kInviteLabel = "pelk-invites v1";
inline constexpr std::string_view kJoinLabel = "pelk-join keys v1";
inline constexpr std::string_view kPairboxLabel = "pelk-mobile pairbox v1";
inline constexpr std::string_view kAccountLabel = "pelk-mobile account box v1";
// LAN discovery: the salt of a phone's discovery key and the head of every tag's HMAC input.
inline constexpr std::string_view kFindLabel = "pelk-mobile find v1";
inline constexpr std::string_view kTagsPrefix = "pelk-tags v2|";

static_assert(kChannelLabel.size() == 18 && kInviteLabel.size() == 15 && kJoinLabel.size() == 17 &&
              kPairboxLabel.size() == 22 && kAccountLabel.size() == 26 && kFindLabel.size() == 19 &&
              kTagsPrefix.size() == 13);

}  // namespace tolvo::e2e
