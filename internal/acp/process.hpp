#pragma once
// One agent child process: its own process group, stdio joined to a JSON-RPC connection, the
// tail of its diagnostic output, and an end that takes everything it started with it.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/acp/ring.hpp"
#include "internal/acp/rpc.hpp"
#include "internal/acp/spec.hpp"
#include "lib/base/error.hpp"

namespace tolvo::acp {

// The bridge's own secrets (its pairing key under its current and older name): never passed to
// an agent or an npm run unless a spec's env gives them back on purpose.
const std::vector<std::string>& bridge_secrets();

// The entries of environ whose name (the text before the first '=', or the whole entry) is not
// in names, in their order; names compare exactly.
std::vector<std::string> without(const std::vector<std::string>& environ, const std::vector<std::string>& names);

// The environment an agent gets: the bridge's environment without unset and bridge_secrets(),
// then env in order; a repeated name keeps only its last entry.
std::vector<std::string> agent_env(const std::vector<std::string>& environ, const Spec& spec);

// Signals the group led by pid, or pid alone when that fails; failures are ignored.
void signal_group(int pid, int sig);
// Whether any process of group pgid exists (EPERM: it does, owned by someone else).
bool group_alive(int pgid);
// Ends what is left of group pid: SIGTERM, then SIGKILL when a member is still there after 3 s.
void end_group(int pid);

class Process {
 public:
  using Setup = std::function<void(Conn&)>;
  // Called once on the waiter thread after the child was reaped and its output fully read;
  // wait_result is a failure for an exit status other than 0, a signal, or standard error still
  // open 2 s after the exit. It must not destroy the process record it is handed.
  using OnExit = std::function<void(Process&, const Status& wait_result, Ring& ring)>;

  // Starts spec.command in dir as the leader of a new process group, with agent_env(environ,
  // spec); a command without a '/' is looked up on environ's PATH. setup runs once, before
  // anything is read, so handlers are in place for the first line.
  static Result<std::shared_ptr<Process>> spawn(const Spec& spec, const std::filesystem::path& dir,
                                                const std::vector<std::string>& environ, const Setup& setup,
                                                OnExit on_exit);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills a child still running and joins both tasks.
  ~Process();

  // Closes the agent's input, then SIGTERM to the group after 1 s and SIGKILL 3 s later;
  // returns once the exit has been reported. Any thread, any number of callers.
  void stop();
  // SIGKILL to the group; returns once the exit has been reported and the group has ended.
  void kill();

  int pid() const;
  const std::vector<std::string>& command() const;
  Conn& conn();
  Ring& ring();
  bool exited() const;
  // True when the exit was reported within d.
  bool wait_exited(std::chrono::milliseconds d) const;

  struct State;

 private:
  Process() = default;
  void signal(int sig);
  std::shared_ptr<State> s_;
};

}  // namespace tolvo::acp
