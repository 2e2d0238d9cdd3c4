#pragma once
// The commands of the `tolvo` program, one file each; the table in dispatch.cpp runs them.
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::cli {

inline constexpr std::string_view kVersion = "0.21.0";

// Returned by subcommands that already wrote their failure to their own output.
inline const Error ErrTold = Error::sentinel("accounts: told");

struct ServeConfig {
  std::string addr;           // "host:port"
  std::string lan_ip;         // --lan-ip
  std::string public_origin;  // "https://host" or empty
  bool tunnel = false;
  bool awake = false;
  bool host = false;
  bool standalone = false;
  std::shared_ptr<log::Logger> logger;
};

// serve.cpp: runs the bridge until SIGINT or SIGTERM.
Status serve(const ServeConfig& cfg);

// standalone.cpp: the launch-agent commands.
Status bring_up(const std::string& addr, bool awake, std::ostream& out);
Status bring_down(std::ostream& out);
Result<std::string> report_status(const std::string& addr);
Status open_setup(const std::string& addr, bool no_open, std::ostream& out);
Status uninstall(bool data, std::ostream& out);

}  // namespace tolvo::cli
