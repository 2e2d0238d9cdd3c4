#pragma once
// The relay account this computer belongs to ("account.json" in the data folder).
#include <filesystem>
#include <string>

#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::relay {

struct AccountInfo {
  std::string account;  // 64 hexadecimal digits; empty when there is no valid account
  std::string source;   // "own", "phone" or empty
  std::string by;       // with "phone": the handing device, 1 to 64 lowercase hex digits
};

// The account on file; all empty when the file is missing, unreadable or not valid.
AccountInfo load_account_info(const std::filesystem::path& dir);

struct Ensured {
  std::string account;
  bool made = false;  // this call made it
};
// The account on file, or a new one of this computer's own. Processes racing here all end up
// with the one account the first of them placed; an existing valid account is never replaced,
// and a file that holds none is set aside with a warning on log first.
Result<Ensured> ensure_account(const std::filesystem::path& dir, log::Logger& log);

// Writes the account a phone handed over; by is kept only when it is 1 to 64 lowercase hex
// digits. "bad account" unless account is 64 lowercase hex digits.
Status adopt_account(const std::filesystem::path& dir, std::string_view account, std::string_view by);

}  // namespace tolvo::relay
