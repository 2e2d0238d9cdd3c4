// The command of the tool server inside a box, which the agent's proxy runs through the
// runtime's exec.
#include "internal/sandbox/sandbox_manager.hpp"

namespace tolvo::sandbox {

std::vector<std::string> Manager::tool_argv(const Box& box, const std::string& kind) {
  std::lock_guard lock(mu_);
  if (!rt_) return {};
  if (kind == "desktop") return {rt_->bin, "exec", "-i", box.name, std::string(tools_for(box.name).desktop_mcp)};
  return {rt_->bin, "exec", "-i", box.name, "playwright-mcp", "--cdp-endpoint", "http://127.0.0.1:9222"};
}

}  // namespace tolvo::sandbox
