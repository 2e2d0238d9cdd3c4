#pragma once
// The texts the people parts show: the words about a join request, how long a guest's access
// lasts, the role lines and notes of the approved phones, and a guest's extension.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/people/records.hpp"

namespace tolvo::companion {

namespace JoinWords {
// Who asks to join: the name without white space and line breaks at either end, or
// "Someone" when nothing is left.
std::string who(const std::string& name);
std::string who(const JoinRequest& r);
// "<who> wants to join <mac> as a Member. Code 0042."
std::string title(const JoinRequest& r, std::string_view mac);
std::string check(const JoinRequest& r);
// "On an iPhone", "In a browser", or "".
std::string platform(const JoinRequest& r);
// What the new device will be able to do, a text a line.
std::vector<std::string> sees(const JoinRequest& r, const ScopeNames& names, Time now, const Calendar& calendar,
                              std::string_view locale);
// The one line naming what a guest sees.
std::string seen(const GuestScope& scope, const ScopeNames& names);
}  // namespace JoinWords

namespace GuestWords {
inline constexpr std::string_view ended = "ended";
// "ends in 5 minutes", "ends in 1 hour", "ends in 3 days", or `ended`.
std::string ends(Time end, Time now);
}  // namespace GuestWords

namespace PhoneWords {
inline constexpr std::string_view role_path = "/companion/phone/role";
inline constexpr std::string_view devices_path = "/local/devices";
extern const std::string_view promote_message, demote_message, owner_help, member_help, last_owner_help;

// The name, or "iPhone" when it is absent or empty.
std::string shown(const CompanionPhone& p);
bool is_guest(const CompanionPhone& p);
// Named "Browser – " (en dash) by the bridge.
bool is_browser(const CompanionPhone& p);
// "Owner", "Guest, ends in 3 days", "Guest" or "Member".
std::string role(const CompanionPhone& p, Time now);
bool can_make_owner(const CompanionPhone& p);
bool can_make_member(const CompanionPhone& p);
bool last_owner(const CompanionPhone& p, const std::vector<CompanionPhone>& phones);
std::string promote_title(const CompanionPhone& p);
std::string demote_title(const CompanionPhone& p);
nlohmann::json role_body(std::string_view id, bool owner);
// The note of a role change that did not succeed: the HTTP status and body when there were.
std::string role_unchanged(std::optional<int> status, std::optional<std::string_view> data);
std::string remove_title(const CompanionPhone& p);
std::string remove_message(const CompanionPhone& p, const std::vector<CompanionPhone>& phones);
std::string not_removed(std::optional<int> status);
// Some guest lacks a scope with an end, which only the device list could fill in.
bool needs_devices(const std::vector<CompanionPhone>& phones);
std::optional<std::vector<CompanionPhone>> devices(std::string_view data);
// The phones with missing guest scopes taken from the device list.
std::vector<CompanionPhone> merge(const std::vector<CompanionPhone>& phones, const std::vector<CompanionPhone>& devices);
}  // namespace PhoneWords

namespace GuestExtend {
inline constexpr std::string_view path = "/local/devices/extend";
inline constexpr int choices[] = {1, 7, 30};
// "1 more day", "7 more days".
std::string label(int days);
// From the current end, or from now when there is none or it has passed; plain seconds.
Time ends(std::optional<Time> current, int days, Time now);
nlohmann::json body(std::string_view id, Time end);
}  // namespace GuestExtend

}  // namespace tolvo::companion
