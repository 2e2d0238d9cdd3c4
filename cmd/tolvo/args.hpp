#pragma once
// The command line of `tolvo`: the common flags, the command word and its own flags.
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace tolvo::cli {

// A flag named h or help: the caller prints the usage text and ends with status 0.
inline const Error ErrHelp = Error::sentinel("flag: help requested");

struct Options {
  std::string cmd = "serve";
  std::vector<std::string> rest;  // words after the command word that no flag pass read
  std::string addr;
  std::string lan_ip;
  bool awake = false;
  std::string public_url;  // as written; parse_public turns it into the origin in use
  bool host = false;
  bool standalone = false;
  bool no_open = false;
  bool data = false;
};

using Getenv = std::function<std::string(std::string_view)>;

// Reads the flags before and (for the commands that take them) after the command word.
// getenv supplies the settings' defaults; os is the system the program was built for:
// "linux" always runs as a host. Which commands take flags after their word is the command table's.
Result<Options> parse_args(const std::vector<std::string>& args, const Getenv& getenv, std::string_view os);

// The usage text, eleven lines.
const std::string& usage_text();
void usage(std::ostream& err);

}  // namespace tolvo::cli
