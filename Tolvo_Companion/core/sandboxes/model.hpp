#pragma once
// The sandboxes card's model: what the bridge knows of this computer's sandboxes, their
// runtime and the sandbox desktop image, and the card's actions on them. Lives on the
// executor's thread; every call goes through the shell's request function and is judged by
// its own route's success status. Operations run in the model's own scope: they finish after
// the view that started them has gone, and an answer for a gone model is dropped with it.
// The model never polls: the card's reader re-reads it.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "Tolvo_Companion/core/sandboxes/records.hpp"

namespace tolvo::companion {

struct SandboxesState {
  std::vector<CompanionSandbox> list{};
  std::string runtime{};  // "container", "docker", or empty with none in use
  std::string service{};  // the runtime's service: "starting" while it is brought up
  std::string docker{};   // "starting" while Docker is being opened
  std::string image{};    // "ready", "missing", "failed", or a working step
  double progress = 0;    // fraction of the image's step
  std::int64_t download = 0;
  std::string image_note{};
  std::map<std::string, bool> agents{};  // whether each agent has the sandbox desktop tool
  std::vector<RuntimeChoice> choices{};
  std::optional<RuntimeInstall> install{};  // only while the bridge reports a step
  bool busy = false;
  std::string note{};   // the last action's failure
  bool loaded = false;  // a read has been applied

  // A runtime install runs: it has a step, neither "done" nor "failed".
  bool installing() const;
  bool operator==(const SandboxesState&) const = default;
};

class Sandboxes {
 public:
  using Reply = SandboxesReply;
  static constexpr double kReadWait = 15, kRuntimeWait = 30, kStopWait = 60, kImageWait = 90, kAgentsWait = 90;

  explicit Sandboxes(Requests& requests);
  Sandboxes(const Sandboxes&) = delete;
  Sandboxes& operator=(const Sandboxes&) = delete;

  const SandboxesState& state() const { return s_; }
  void on_change(std::function<void()> fn) { changed_ = std::move(fn); }
  void spawn(Task<void> t) { scope_.spawn(std::move(t)); }
  Executor& executor() const { return requests_.executor(); }

  // Exactly 200 with an answer that reads; anything else changes nothing, loaded included.
  Task<void> refresh();
  // "use", "open" or "install" a runtime; any 2xx.
  Task<void> runtime(std::string action, std::string id);
  // Stops a sandbox, or discards it; exactly 204. Leaves an earlier note when it works.
  Task<void> stop(std::string session, bool discard);
  // "build" or "remove" the image; any 2xx.
  Task<void> image(std::string action);
  // Gives the agents the desktop tool or takes it away; exactly 200 with an answer that reads.
  // The agents come from its answer, with no read after it.
  Task<void> set_agents(bool on);

 private:
  void changed() {
    if (changed_) changed_();
  }
  // Marks the model busy (clearing the note unless keep_note), sends, and on a failure by ok
  // sets failed; then reads again and ends busy.
  Task<void> act(std::string path, nlohmann::json body, double wait, bool keep_note,
                 std::function<bool(int)> ok, std::string failed);
  Requests& requests_;
  SandboxesState s_;
  std::function<void()> changed_;
  Scope scope_{requests_.executor()};
};

}  // namespace tolvo::companion
