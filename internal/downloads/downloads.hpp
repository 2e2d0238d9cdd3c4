#pragma once
// Addresses on the download origin, where the install script and release manifest live.
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolvo::downloads {

// The origin with its final "/".
std::string_view origin();
// The origin followed by the parts joined with "/", leading "/" removed; nothing escaped.
std::string url(std::initializer_list<std::string_view> parts = {});
// "curl -fsSL <origin>install/mac.sh | sh"
std::string install_command();
// The install command with " -s -- --uninstall".
std::string uninstall_command();

}  // namespace tolvo::downloads
