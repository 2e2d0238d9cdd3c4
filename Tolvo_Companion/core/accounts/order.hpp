#pragma once
// The fallback order: pure list operations behind the order section's controls.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/accounts/records.hpp"

namespace tolvo::companion::FallbackOrder {

using Chain = std::vector<std::string>;

inline constexpr std::string_view kFooter =
    "Automatic switching tries these accounts in order, from the top, when a usage limit stops a thread. Drag them "
    "into order. Your iPhone shows the same order.";

// The chain with ids of no account and repeats dropped; the input of every change.
Chain clean(const Chain& chain, const std::vector<CompanionAccount>& accounts);
// The accounts of the chain, in its order.
std::vector<CompanionAccount> included(const Chain& chain, const std::vector<CompanionAccount>& accounts);
// The accounts outside the chain, in the accounts' order.
std::vector<CompanionAccount> excluded(const Chain& chain, const std::vector<CompanionAccount>& accounts);
// Rows at the positions from dragged to the insertion point to (a position before the move).
Chain moved(const Chain& chain, const std::set<long>& from, long to);
// The up (-1) and down (+1) controls.
Chain stepped(const Chain& chain, std::string_view id, long by);
// One account's switch: on puts it last.
Chain including(const Chain& chain, std::string_view id, bool on);
// The body of POST /companion/accounts/chain.
nlohmann::json body(const Chain& chain, bool auto_switch);

}  // namespace tolvo::companion::FallbackOrder
