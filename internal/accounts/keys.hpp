#pragma once
// The account store's secret stores: which one serves on each system, under which Keychain
// services and in which files (the stores themselves are internal/secrets).
#include <filesystem>
#include <memory>
#include <string_view>

#include "internal/secrets/secrets.hpp"

namespace tolvo::accounts {

// The account store's secret stores for the system os_name, in the data folder dir.
std::shared_ptr<secrets::Keys> for_os(std::string_view os_name, const std::filesystem::path& dir);
std::shared_ptr<secrets::Keys> portable_for_os(std::string_view os_name, const std::filesystem::path& dir);
// The store of the tunnel token (kept under the name "own-domain" by the reach paths).
std::shared_ptr<secrets::Keys> tunnel_token_for_os(std::string_view os_name, const std::filesystem::path& dir);

}  // namespace tolvo::accounts
