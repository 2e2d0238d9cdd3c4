#pragma once
// The user and rotate-key commands: invites, the device list, removals and held phones.
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/pair/pair.hpp"
#include "internal/relay/relay.hpp"
#include "lib/base/error.hpp"

namespace tolvo::cli {

// The origin invite links open on: that of the relay the bridge links to, from the run-time
// setting (TOLVO_RELAY_ORIGIN) when it is set, else the built-in one. A setting the relay link
// would refuse fails with a sentence.
Result<std::string> invite_origin(std::string_view setting, std::string_view built_in = relay::default_origin());
// With TOLVO_KEY set the phones live in the running bridge's memory: the commands that change
// them refuse with this.
inline constexpr std::string_view kKeyFromEnv =
    "TOLVO_KEY is set, so this computer's phones are kept in the running bridge's memory and this command cannot "
    "change them. Unset TOLVO_KEY to manage phones from the command line.";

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
