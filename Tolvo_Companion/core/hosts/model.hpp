#pragma once
// The computers card's model: what the bridge says of the other computers it reaches over SSH,
// and every call of the card and its sheets to the bridge's /companion/hosts routes. Lives on
// the executor's thread with its card; every request goes through the shell's request function,
// success is status 200 exactly, and answers that come for a gone model are dropped with its
// scope.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/accounts/records.hpp"
#include "Tolvo_Companion/core/hosts/records.hpp"
#include "Tolvo_Companion/core/hosts/setup.hpp"
#include "Tolvo_Companion/core/hosts/signin.hpp"
#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/task.hpp"

namespace tolvo::companion {

struct HostsState {
  std::vector<CompanionHost> hosts{};
  std::vector<std::string> ssh_hosts{};
  std::vector<std::string> steps{};
  std::string note{};
  bool busy = false;
  std::optional<ComputerFound> found{};
  std::string bridge{};
  std::map<std::string, HostSandbox> sandbox{};
  std::map<std::string, std::string> host_note{};
  std::set<std::string> working{};
  std::optional<CompanionHost> sudo_for{};
  // The note was left by a removal: the card shows it under the list.
  bool note_of_remove = false;
};

struct CopyOutcome {
  std::vector<AccountCopy::Result> results{};
  std::optional<ReplaceAsk> ask{};
};

struct SignInTools {
  std::vector<HostSignInTool> tools{};
  std::map<std::string, HostSignInState> running{};
};

struct SignInCall {
  std::optional<HostSignInState> state{};
  std::string why{};
};

class Hosts {
 public:
  // The image build is watched every 1.5 s, for at most 800 busy answers.
  static constexpr auto kImagePoll = std::chrono::milliseconds(1500);
  static constexpr int kImagePolls = 800;

  explicit Hosts(Requests& requests);
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  const HostsState& state() const { return s_; }
  // The views' own writes (emptying the note and steps, clearing found and sudo_for); call
  // changed() after.
  HostsState& edit() { return s_; }
  void changed() {
    if (hook_) hook_();
  }
  void on_change(std::function<void()> hook) { hook_ = std::move(hook); }
  // Empties the note (and its removal mark).
  void clear_note() {
    s_.note.clear();
    s_.note_of_remove = false;
  }
  // Runs a task of the model's own: it ends with the model.
  void spawn(Task<void> t) { scope_.spawn(std::move(t)); }
  Executor& executor() const { return requests_.executor(); }

  // The list of computers.
  Task<void> refresh();
  Task<void> test(ComputerForm form);
  Task<std::optional<CompanionHost>> add(ComputerForm form);
  Task<void> remove(CompanionHost host);
  Task<void> update_bridge(CompanionHost host);
  Task<void> check(CompanionHost host);

  // Docker and the sandbox desktop there.
  Task<void> install_docker(CompanionHost host, std::string password);
  Task<void> build_image(CompanionHost host);
  Task<void> add_tools(CompanionHost host);

  // Agents and accounts there.
  Task<std::optional<HostAgentsThere>> look_agents(std::string target);
  Task<AgentInstall> install_agents(std::string target, std::vector<std::string> names, std::string password);
  Task<CopyOutcome> copy_accounts(CompanionHost host, std::vector<std::string> ids,
                                  std::vector<CompanionAccount> accounts, bool replace);

  // Sign-ins there.
  Task<std::optional<SignInTools>> sign_in_tools(std::string target);
  Task<SignInCall> sign_in_call(std::string path, std::string target, std::string tool,
                                std::optional<std::string> code, double timeout_seconds = 15);

 private:
  // A read about one computer: the answer object of a 200; else the note says why.
  Task<std::optional<nlohmann::json>> read_there(std::string path, std::string target, std::string fallback);
  Task<std::optional<HostSandbox>> sandbox_action(CompanionHost host, std::string action);
  void remove_steps(const std::string& line);

  Requests& requests_;
  HostsState s_;
  std::function<void()> hook_;
  Scope scope_{requests_.executor()};  // last: its tasks end before the rest goes
};

}  // namespace tolvo::companion
