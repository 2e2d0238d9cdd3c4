#pragma once
// Running npm for the adapter installs: its environment without credentials, its cache folder.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::acp {

// Runs npm (found on environ's PATH at the call) in dir with args and npm_env(environ), in a
// process group of its own that is killed when ctx ends. Standard output on success; on failure
// no output and an error that ends with the last lines of npm's standard error.
Result<std::string> run_npm(const Context& ctx, const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::vector<std::string>& environ);

// env less the bridge's own secrets and every credential, then npm's fixed quiet settings.
std::vector<std::string> npm_env(const std::vector<std::string>& env);
// True when the variable must not reach npm.
bool npm_secret(std::string_view name, std::string_view value);

// npm's cache folder ("npm_config_cache", "NPM_CONFIG_CACHE", else ~/.npm) as getenv gives the
// bridge's variables ("" for an unset one); empty without one.
std::string npm_cache_dir(const std::function<std::string(std::string_view name)>& getenv);

}  // namespace tolvo::acp
