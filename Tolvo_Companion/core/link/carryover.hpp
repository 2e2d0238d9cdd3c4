#pragma once
// Settings of the older install carried over once: the data folder, the app's settings and
// the open-at-login entry.
#include <functional>
#include <optional>
#include <string>

#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion::Carryover {

inline constexpr const char* old_bundle = "pelk.companion";
inline constexpr const char* login_settled_key = "loginSettled";

// A setting by its name, else its older name; nothing when both are unset or empty.
std::optional<std::string> env(const std::string& name);
// Moves the older default data folder to the current one unless TOLVO_DIR (or its older name)
// is set; a move started earlier finishes its rewrite. True when the folder moved now.
bool move_folder();
// Copies the older domain whole into an empty current one; true when it copied.
bool copy_settings(Defaults& defaults, const std::string& from, const std::string& into);
// Registers the login item once when opened at login by the older entry; true when it did.
bool carry_login(bool launched_at_login, bool enabled, Defaults& defaults, const std::string& domain,
                 const std::function<bool()>& enroll);

}  // namespace tolvo::companion::Carryover
