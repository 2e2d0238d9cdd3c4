#pragma once
// The bridge without the companion app: the launch-agent commands' helpers, the page opener
// and the hooks serve installs with --standalone.
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/launch/launch.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::cli {

// Opens a file or an address in this computer's browser and waits for the opener to end.
// Replaceable (tests); the standalone hook and serve's page opener call it too.
extern std::function<Status(const std::string&)> open_in_browser;

// What serve hands the setup group: in standalone mode approvals happen on the setup page,
// which opens in this computer's browser.
struct SetupHooks {
  bool standalone = false;
  std::string setup_port;  // empty: the main door's port
  std::function<void(const std::string&)> open_setup;
};
// The hooks of standalone mode for a main door at addr.
SetupHooks standalone_hooks(const std::string& addr);

// The launch agent for this data folder, running this program on addr.
Result<launch::Options> agent_options(const std::string& addr, bool awake);
using SettingReader = std::function<std::string(std::string_view)>;
// The environment the agent's bridge gets: PATH with the agents' folders, TOLVO_DIR, HOME.
std::map<std::string, std::string> agent_env(const std::string& home, const SettingReader& getenv,
                                             const std::string& account_home);
// The name of this program as it was started, for hints ("tolvo").
std::string command_name();
// What belongs to the folder but lies partly outside it (accounts, remote desktops with their
// passwords, agent-thread terminals, the SSH shells' tmux server, sandboxes), removed before
// uninstall --data deletes the folder. Each step's failure is passed over.
void forget(const Context& ctx, const std::string& folder, std::ostream& out);
// Whether uninstall --data may delete the folder.
Status deletable(const std::string& folder);
// Both paths exist and are the same file.
bool same_folder(const std::string& a, const std::string& b);
// The running bridge on this computer for a TOLVO_ADDR setting: the loopback address at the
// setting's port ("http://127.0.0.1:8787" when it names none).
std::string bridge_base(const std::string& addr_setting);
// This computer's bridge's local key, read without making one; "" when there is none.
std::string local_key();
// One POST of body as JSON to base + path with the local key, within wait: the answer's status,
// whatever it is, and its body decoded into into when given. Fails only when no answer came.
Result<int> local(const Context& ctx, const std::string& base, const std::string& path, const nlohmann::json& body,
                  nlohmann::json* into, std::chrono::milliseconds wait);
// "setup-" and 32 lowercase hexadecimal digits, ".html": the only launcher files trusted.
bool launcher_shape(std::string_view name);

}  // namespace tolvo::cli
