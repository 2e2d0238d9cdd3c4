#pragma once
// This computer's identity toward the relay ("computer.json") and the remote access switch
// ("remote.json"), both in the data folder.
#include <filesystem>
#include <string>

#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::relay {

// The secret goes to the relay only, in the hello and with feedback: never into a log line
// or an error text.
struct Computer {
  std::string id;      // 64 hexadecimal digits
  std::string secret;  // 64 hexadecimal digits
};

// 64 lowercase hexadecimal digits from 32 bytes of the secure random source.
std::string rand_hex();

// The identity in "computer.json". A missing file gets a new identity. A file that is there
// but does not hold one is set aside as "computer.json.damaged-<UTC time>" (warned on log) and
// replaced by a new identity. A file that cannot be read is a failure: a passing fault must
// not give the computer a new name toward the relay and its phones.
Result<Computer> load_computer(const std::filesystem::path& dir, log::Logger& log);
// A new identity in place of the old one (which stays when this fails).
Result<Computer> new_computer(const std::filesystem::path& dir);

// The remote access switch: on unless "remote.json" says {"on": false}.
bool remote_on(const std::filesystem::path& dir);
Status set_remote(const std::filesystem::path& dir, bool on);

}  // namespace tolvo::relay
