// The agents' tool-server settings: registered and removed through the agents' own "mcp"
// commands, so that the rest of their settings stays as they keep it; only read here.
#include <sys/stat.h>

#include <array>

#include "internal/httpapi/sandboxes/sandboxes.hpp"
#include "lib/files/files.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::httpapi {

namespace {

struct ToolServer {
  std::string_view name;
  std::vector<std::string> args;  // after "sandbox-mcp"
};
const ToolServer kToolServers[] = {{"tolvo-desktop", {"--desktop"}}};
constexpr std::string_view kRetiredServers[] = {"pelk-sandbox", "pelk-desktop"};
constexpr std::string_view kRetiredDesktop = "pelk-desktop";

bool runnable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The agent's command for a server, program first.
std::vector<std::string> remove_argv(std::string_view agent, const std::string& bin, std::string_view name) {
  if (agent == "claude") return {bin, "mcp", "remove", "--scope", "user", std::string(name)};
  return {bin, "mcp", "remove", std::string(name)};
}
std::vector<std::string> add_argv(std::string_view agent, const std::string& bin, const ToolServer& s,
                                  const std::string& self) {
  std::vector<std::string> argv{bin, "mcp", "add"};
  if (agent == "claude") argv.insert(argv.end(), {"--scope", "user"});
  argv.insert(argv.end(), {std::string(s.name), "--", self, "sandbox-mcp"});
  argv.insert(argv.end(), s.args.begin(), s.args.end());
  return argv;
}

bool run_quiet(const Context& ctx, std::vector<std::string> argv) {
  proc::Spec spec;
  spec.argv = std::move(argv);
  spec.in = proc::Stdio::Null;
  spec.out = proc::Stdio::Null;
  spec.err = proc::Stdio::Null;
  auto r = proc::run(ctx, spec);
  return r && r->exit.ok();
}

// The top-level "mcpServers" of .claude.json; empty when it cannot be read.
nlohmann::json claude_servers(const std::string& home) {
  auto text = files::read(home + "/.claude.json");
  if (!text) return nlohmann::json::object();
  try {
    auto j = nlohmann::json::parse(*text);
    if (j.is_object()) {
      auto it = j.find("mcpServers");
      if (it != j.end() && it->is_object()) return *it;
    }
  } catch (const std::exception&) {
  }
  return nlohmann::json::object();
}

std::string codex_config(const std::string& home) {
  auto text = files::read(home + "/.codex/config.toml");
  return text ? *text : std::string();
}

// The table header of a server, bare or quoted, anywhere in the text.
bool codex_names(const std::string& toml, std::string_view name) {
  std::string bare = "[mcp_servers." + std::string(name) + "]";
  std::string quoted = "[mcp_servers.\"" + std::string(name) + "\"]";
  return toml.find(bare) != std::string::npos || toml.find(quoted) != std::string::npos;
}

}  // namespace

std::string look_agent(std::string_view name, const std::string& home) {
  if (auto p = proc::look_path(std::string(name))) return p->string();
  std::vector<std::string> dirs;
  if (!home.empty()) dirs.push_back(home + "/.local/bin");
  dirs.insert(dirs.end(), {"/opt/homebrew/bin", "/usr/local/bin"});
  if (!home.empty()) dirs.push_back(home + "/.npm-global/bin");
  for (const auto& d : dirs) {
    std::string p = d + "/" + std::string(name);
    if (runnable_file(p)) return p;
  }
  return "";
}

std::map<std::string, bool> set_tool_servers(const Context& ctx, bool on, const std::string& home,
                                             const std::string& self) {
  std::map<std::string, bool> done;
  for (std::string_view agent : kToolAgents) {
    std::string bin = look_agent(agent, home);
    if (bin.empty()) continue;
    for (std::string_view old : kRetiredServers) run_quiet(ctx, remove_argv(agent, bin, old));
    bool ok = true;
    for (const auto& s : kToolServers) {
      // A registration under the same name, perhaps of another program path, is replaced.
      run_quiet(ctx, remove_argv(agent, bin, s.name));
      if (on && !run_quiet(ctx, add_argv(agent, bin, s, self))) ok = false;
    }
    if (on) done[std::string(agent)] = ok;
  }
  return done;
}

std::map<std::string, bool> tool_agents(const std::string& home) {
  std::map<std::string, bool> out;
  if (home.empty()) return out;
  if (!look_agent("claude", home).empty()) {
    auto servers = claude_servers(home);
    bool all = true;
    for (const auto& s : kToolServers) all = all && servers.contains(std::string(s.name));
    out["claude"] = all;
  }
  if (!look_agent("codex", home).empty()) {
    std::string toml = codex_config(home);
    bool all = true;
    for (const auto& s : kToolServers) all = all && codex_names(toml, s.name);
    out["codex"] = all;
  }
  return out;
}

bool names_retired_desktop_tool(const std::string& home) {
  if (home.empty()) return false;
  if (claude_servers(home).contains(std::string(kRetiredDesktop))) return true;
  return codex_names(codex_config(home), kRetiredDesktop);
}

}  // namespace tolvo::httpapi
