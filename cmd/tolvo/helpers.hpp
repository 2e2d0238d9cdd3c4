#pragma once
// Small helpers of the command line and the serve wiring.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/lan/lan.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::cli {

// The process's logger on standard output: debug when debug_setting (TOLVO_DEBUG) is exactly
// "1", info for anything else ("true" included).
std::shared_ptr<log::Logger> make_logger(std::string_view debug_setting);

// The screen helper program: TOLVO_SCREEN_HELPER, else ../Helpers/tolvo-screen or
// tolvo-screen beside this program; the first executable non-folder wins; "" for none.
std::string screen_helper();
// The same search over a given setting value and program folder.
std::string screen_helper(std::string_view setting, std::string_view bin);
// A logger on "screen.log" in dir (moved to "screen.log.1" first when over 1 MiB); the
// default logger when the file cannot be opened.
std::shared_ptr<log::Logger> screen_log(const std::string& dir);

// This program's path with links resolved, and its folder; "" when the system gives none.
std::string self_path();
std::string bin_dir();

// How a computer's name is saved and cleaned for phones. Unset hooks mean no saved name
// and the name used as it is.
struct Naming {
  std::function<std::optional<std::string>(const std::string& dir)> saved_name;
  std::function<std::string(std::string_view)> safe_name;
};

// The system's host name.
Result<std::string> system_host_name();
// The name this computer shows to phones as the user's own machine: the saved name, else
// the system's computer name, else "This Mac".
std::string computer_name(const std::string& dir, const Naming& naming);
// The name on a host: the saved name, else the first label of the host name, else "Linux".
std::string host_name(const std::string& dir, const std::function<Result<std::string>()>& host,
                      const Naming& naming);

// 2n lowercase hexadecimal digits from the secure random source.
Result<std::string> random_hex(size_t n);

// Whether a tmux server answers on the socket name before ctx ends.
using ServerUp = std::function<bool(const Context& ctx, const std::string& socket)>;
bool tmux_server_up(const Context& ctx, const std::string& socket);
// The tmux socket of the SSH shells: an older name while a server still answers on it.
std::string ssh_socket(const std::string& dir, const ServerUp& up = tmux_server_up);

// Moves an older data folder to the default place when that is the folder in use, and
// logs what happened with the message "folder".
void move_folder(const std::shared_ptr<log::Logger>& logger);

// "host:port" split as the network layer reads it ("[v6]:port" too).
Result<std::pair<std::string, std::string>> split_host_port(std::string_view hostport);
// The tunnel door's address: 127.0.0.1 at the main door's port plus one, else any port.
std::string stream_only_addr(std::string_view main_addr);

// Finds this computer's LAN address (lan::ipv4 in practice).
using FindIp = std::function<Result<std::string>()>;
// "http://" + the LAN address (lan_ip, else the one found) + ":" + the port of addr.
Result<std::string> lan_origin(std::string_view addr, std::string_view lan_ip, const FindIp& find = lan::ipv4);
// lan_origin for serve: a computer without a LAN address still serves (on loopback, the
// relay and tunnels), so that case gives "" and a warning instead of a failure.
Result<std::string> serve_lan_origin(std::string_view addr, std::string_view lan_ip, log::Logger& logger,
                                     const FindIp& find = lan::ipv4);

}  // namespace tolvo::cli
