#pragma once
// The other computers this Mac added over SSH: the companion's local /companion/hosts... routes
// (list, test, add, update, removal, checks, Docker, the sandbox desktop, agents and account
// copies), the phones' GET /api/hosts, and the background hand-over of this Mac's phones to
// every computer when they change.
//
// Lock: mu_ guards the two sync flags and the sign-ins' registry, and is never held across SSH
// work.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/accounts/checks.hpp"
#include "internal/accounts/store.hpp"
#include "internal/hosts/hosts.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/required.hpp"
#include "lib/base/context.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::httpapi {

class Guards;

class Hosts {
 public:
  static constexpr std::string_view kName = "hosts";

  struct Deps {
    std::shared_ptr<hosts::Installer> installer{};  // empty (a host): every route answers hosts_off
    const Guards* guards = nullptr;
    // The phones' SSH shells (unset: none): ending one computer's, ending those of no saved
    // computer, and their rows for the owner's list.
    std::function<void(const Context&, const hosts::Host&)> end_shells{};
    std::function<void(const Context&)> sweep_shells{};
    std::function<nlohmann::json()> shell_rows{};
    std::string ssh_config{};                 // empty: ~/.ssh/config
    std::string version{};                    // this bridge's
    Context base = Context::background();     // ends with the bridge
    std::shared_ptr<accounts::Store> accounts{};  // empty: no copies
    Required<std::function<accounts::Checks()>, "checks"> checks{};  // this computer's probes for the bundles
    Required<std::function<bool(const net::Request&)>, "private_link"> private_link{};  // unset: never
    std::function<void()> after_sync{};  // after each finished sync pass
    std::shared_ptr<log::Logger> log{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Hosts(Deps deps);
  ~Hosts();
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  // ---- computers ----
  Result<Reply> companion_hosts(net::Request& r);
  Result<Reply> companion_host_test(net::Request& r);
  Result<Reply> companion_host_add(net::Request& r);
  Result<Reply> companion_host_update(net::Request& r);
  Result<Reply> companion_host_remove(net::Request& r);
  // ---- Docker, the sandbox desktop, agents and accounts there ----
  Result<Reply> companion_host_check(net::Request& r);
  Result<Reply> companion_host_docker(net::Request& r);
  Result<Reply> companion_host_sandbox(net::Request& r);
  Result<Reply> companion_host_agents_look(net::Request& r);
  Result<Reply> companion_host_agents(net::Request& r);
  Result<Reply> companion_host_accounts(net::Request& r);
  // ---- agent sign-ins there ----
  Result<Reply> companion_host_sign_in_tools(net::Request& r);
  Result<Reply> companion_host_sign_in(net::Request& r);
  Result<Reply> companion_host_sign_in_state(net::Request& r);
  Result<Reply> companion_host_sign_in_code(net::Request& r);
  Result<Reply> companion_host_sign_in_cancel(net::Request& r);
  // ---- phones ----
  Result<Reply> api_hosts(net::Request& r);

  // A sync of every computer in the background; changes during one cause one more pass.
  void phones_changed();
  // Syncs at once, then every interval, until ctx ends.
  void sync_hosts(const Context& ctx, std::chrono::nanoseconds interval);

  // The computer row the companion's list, add and update answers share.
  nlohmann::ordered_json host_row(const hosts::Host& h) const;

 private:
  struct Asked {
    std::string target;
    nlohmann::json body;  // the whole object, for a route's own keys
  };
  // The guard and body reader of every route naming one saved computer.
  Result<Asked> host_ask(net::Request& r) const;
  // The local door, and an installer to add computers with.
  Status hosts_on(const net::Request& r) const;
  std::string ssh_config() const;
  void end_shells(const Context& ctx, const hosts::Host& h) const;
  void sweep_shells(const Context& ctx) const;
  // One account to the computer: its result row and its progress line.
  std::pair<nlohmann::ordered_json, std::string> copy_to_host(const Context& ctx, const std::string& target,
                                                              const std::string& name, const std::string& id,
                                                              bool replace) const;
  struct SignInAsk {
    std::string target, tool, label, code;
  };
  Result<SignInAsk> sign_in_body(net::Request& r) const;
  std::shared_ptr<hosts::SignInRun> sign_in_of(const std::string& target, const std::string& tool) const;
  void sync_passes();
  log::Logger& logger() const;

  const Deps deps_;
  mutable std::mutex mu_;
  bool syncing_ = false;  // [mu_]
  bool again_ = false;    // [mu_]
  // The sign-ins by target, NUL and tool; a start replaces the entry of its key.
  std::map<std::string, std::shared_ptr<hosts::SignInRun>> sign_ins_;  // [mu_]
  TaskGroup tasks_;
};

}  // namespace tolvo::httpapi
