#pragma once
// Generic-password items of the system Keychain. This computer has none: every operation, the
// signing team included, answers ErrUnavailable, so the callers' macOS branches still compile
// and choose their fall-backs as they would on a Mac without the frameworks.
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace tolvo::keychain {

inline const Error ErrNotFound = Error::sentinel("keychain: no such item");
inline const Error ErrNotAllowed = Error::sentinel("keychain: not allowed without asking");
inline const Error ErrDuplicate = Error::sentinel("keychain: the item is already there");
inline const Error ErrUnavailable = Error::sentinel("keychain: no Keychain on this computer");

// Items addressed by service and account. An empty path is the user's default keychain.
struct Store {
  std::string path;

  Status add(std::string_view service, std::string_view account, std::string_view label,
             std::string_view secret) const;
  Result<std::string> read(std::string_view service, std::string_view account) const;
  bool has(std::string_view service, std::string_view account) const;
  Status erase(std::string_view service, std::string_view account) const;
  Result<std::vector<std::string>> accounts(std::string_view service) const;
};

// The running program's code-signing team; empty when it has none.
Result<std::string> team();

}  // namespace tolvo::keychain
