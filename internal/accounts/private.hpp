#pragma once
// Files that hold secrets or that several processes change: their locks, writes and reads.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/files/files.hpp"

namespace tolvo::accounts {

namespace fs = std::filesystem;

inline constexpr std::chrono::milliseconds kLockWait{10000};
inline constexpr std::chrono::milliseconds kLockPoll{20};
inline constexpr size_t kLoginFileMax = 65536;
inline constexpr size_t kSecretMax = 4096;

// The exclusive lock on "<path>.lock", waiting up to kLockWait; ErrBusy when it stayed taken.
Result<files::Lock> lock_file(const fs::path& path);
// One attempt at the same lock: the lock, or nullopt when another process holds it.
Result<std::optional<files::Lock>> try_lock(const fs::path& path);
// Writes the whole file, 0600, through a temporary beside it that is synced and renamed.
Status write_private(const fs::path& path, std::string_view data);
// The bytes of a tool's login file: a plain file (no link) of 1 to kLoginFileMax bytes.
Result<std::string> read_login_file(const fs::path& path);
// A key or token from elsewhere, trimmed; usable when 1 to kSecretMax bytes without controls.
std::pair<std::string, bool> clean_secret(std::string_view received);
// A file that exists but does not parse is set aside (files::set_aside_damaged, warned on the
// default logger) before it is written over; one already gone is no failure. Its content is
// never logged.
Status set_aside_damaged(const fs::path& path);

}  // namespace tolvo::accounts
