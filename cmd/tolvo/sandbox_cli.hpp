#pragma once
// The sandbox commands: `tolvo sandbox ACTION` and the agent's tool server `tolvo sandbox-mcp`.
#include <functional>
#include <ostream>
#include <string>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::cli {

// Prints the bridge's sandbox state as one JSON line, after starting a build ("build",
// "download") or switching the agents' tool server on ("tools").
Status sandbox_cli(const std::string& action, std::ostream& out);

// The agent session a tool server serves: named by the agent's environment, else the tmux
// session whose pane holds the nearest ancestor with a terminal. At most one is set.
struct ToolSession {
  std::string session{}, tmux{};
};
// How the search sees this computer (tests replace it).
struct ToolSearch {
  std::function<Result<std::string>(const Context&)> panes;        // "TTY SESSION" lines
  std::function<Result<std::string>(const Context&, int pid)> ps;  // "TTY PPID"
  std::function<int()> parent;
  static ToolSearch system();
};
ToolSession tool_session(const ToolSearch& search);

// Serves the agent on standard input and output until its input ends; addr is TOLVO_ADDR.
Status sandbox_mcp(const std::string& addr, const std::string& kind);

}  // namespace tolvo::cli
