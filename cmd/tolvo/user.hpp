#pragma once
// The user and rotate-key commands: invites, the device list, removals and held phones.
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pair/pair.hpp"
#include "lib/base/error.hpp"

namespace tolvo::cli {

// Invite links are formed on this origin; the relay's own setting is not read here.
inline constexpr std::string_view kDefaultRelayOrigin = "https://relay.tolvo.invalid";

// `tolvo user ...`: args are the words after "user".
Status user_cmd(const std::vector<std::string>& args, std::ostream& out);
// The words after "user add", at the command's one reading of the clock. reply_setting is
// TOLVO_GUEST_REPLY as set.
Result<pair::InviteOptions> parse_user_add(std::span<const std::string> words, pair::Clock::time_point now,
                                           std::string_view reply_setting);
// Mints the invite and prints its heading, QR code, link and closing line; nothing is
// printed when minting or drawing fails.
Status print_invite(pair::Keeper& keeper, const pair::InviteOptions& options, std::ostream& out);
// The owner's QR invite on a freshly opened pairing state.
Status print_owner_invite(std::ostream& out);
// `tolvo rotate-key`: a new key, every phone revoked, and the owner invite.
Status rotate_key(std::ostream& out);

}  // namespace tolvo::cli
