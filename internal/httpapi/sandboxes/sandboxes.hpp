#pragma once
// The companion's /companion/sandbox routes: the overview, the agent's tool command (bringing
// the session's box up on the way), tool use, stopping a box, the image, the runtime, and the
// agents' tool-server settings. Each handler starts with the local guard.
//
// No lock of its own: each request stands alone, and the manager keeps its own state.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpapi/guards.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::sandbox {
class Manager;
}

namespace tolvo::httpapi {

class Sandboxes {
 public:
  static constexpr std::string_view kName = "sandboxes";

  struct Deps {
    const Guards* guards = nullptr;
    std::shared_ptr<sandbox::Manager> sandboxes{};  // unset: every route answers no_sandbox
    Context base = Context::background();           // ends with the bridge
    std::string home;                               // the agents' settings live here
    // The bridge's own program, links resolved; unset: this process's.
    std::function<Result<std::string>()> self{};
    // The desktop app's running sessions, and a session's tmux name, for a tool call that
    // names only its tmux session.
    Required<std::function<Result<std::vector<nlohmann::json>>(const Context&)>, "running"> running{};
    Required<std::function<std::string(const Context&, const std::string& id, Time now)>, "tmux_name_of">
        tmux_name_of{};
    std::shared_ptr<log::Logger> log{};
    // Runs the image builds (the bridge's diagnostics guard); unset: plainly.
    Required<TaskGroup::Wrap, "guard"> guard{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Sandboxes(Deps deps);
  ~Sandboxes();
  Sandboxes(const Sandboxes&) = delete;
  Sandboxes& operator=(const Sandboxes&) = delete;

  void companion_sandboxes(net::ResponseWriter& w, net::Request& r);
  void companion_sandbox_tool(net::ResponseWriter& w, net::Request& r);
  void companion_sandbox_touch(net::ResponseWriter& w, net::Request& r);
  void companion_sandbox_stop(net::ResponseWriter& w, net::Request& r);
  void companion_sandbox_agents(net::ResponseWriter& w, net::Request& r);
  void companion_sandbox_image(net::ResponseWriter& w, net::Request& r);
  void companion_sandbox_runtime(net::ResponseWriter& w, net::Request& r);

  // At start: registers the tool servers again when an agent's settings still name the
  // retired desktop server.
  void move_tool_servers(const Context& ctx);

  // The session whose desktop-app row runs in that tmux session; "" when none.
  std::string session_of_tmux(const Context& ctx, const std::string& tmux);

 private:
  bool sandbox_local(net::ResponseWriter& w, const net::Request& r) const;
  Result<std::string> self() const;
  log::Logger& logger() const;

  const Deps deps_;
  TaskGroup tasks_;  // image builds, tied to the serve context
};

// ---- the agents' tool-server settings ----

// The supported agents, in order.
inline constexpr std::string_view kToolAgents[] = {"claude", "codex"};
// An agent's program: on PATH, else in home's .local/bin, /opt/homebrew/bin, /usr/local/bin or
// home's .npm-global/bin; "" when it is not installed.
std::string look_agent(std::string_view name, const std::string& home);
// Removes the retired and current servers from every installed agent and, with on, adds the
// current ones. With on, each installed agent's entry says whether every add succeeded.
std::map<std::string, bool> set_tool_servers(const Context& ctx, bool on, const std::string& home,
                                             const std::string& self);
// Each installed agent: whether its settings register every current server.
std::map<std::string, bool> tool_agents(const std::string& home);
// Whether an agent's settings still name the retired desktop server.
bool names_retired_desktop_tool(const std::string& home);

}  // namespace tolvo::httpapi
