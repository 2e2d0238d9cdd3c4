#pragma once
// The words of the approved phones that the desk's rows and alerts show, and a guest's
// extension. The people area owns these; this copy carries the desk until it lands, with the
// same names, and goes when it does.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/link/status.hpp"

namespace tolvo::companion {

namespace PhoneWords {
using Time = std::chrono::system_clock::time_point;
inline constexpr std::string_view role_path = "/companion/phone/role";
extern const std::string_view promote_message, demote_message, owner_help, member_help, last_owner_help;
std::string shown(const CompanionPhone& p);
bool is_guest(const CompanionPhone& p);
bool is_browser(const CompanionPhone& p);
std::string role(const CompanionPhone& p, Time now);
bool can_make_owner(const CompanionPhone& p);
bool can_make_member(const CompanionPhone& p);
bool last_owner(const CompanionPhone& p, const std::vector<CompanionPhone>& phones);
std::string promote_title(const CompanionPhone& p);
std::string demote_title(const CompanionPhone& p);
nlohmann::json role_body(std::string_view id, bool owner);
std::string role_unchanged(std::optional<int> status, std::optional<std::string_view> data);
std::string remove_title(const CompanionPhone& p);
std::string remove_message(const CompanionPhone& p, const std::vector<CompanionPhone>& phones);
std::string not_removed(std::optional<int> status);
}  // namespace PhoneWords

namespace GuestExtend {
using Time = std::chrono::system_clock::time_point;
inline constexpr std::string_view path = "/local/devices/extend";
inline constexpr int choices[] = {1, 7, 30};
std::string label(int days);
// From the current end, or from now when there is none or it has passed; plain seconds.
Time ends(std::optional<Time> current, int days, Time now);
nlohmann::json body(std::string_view id, Time end);
}  // namespace GuestExtend

}  // namespace tolvo::companion
