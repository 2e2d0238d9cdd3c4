#pragma once
// The remote desktops card's model: the bridge's list, the last test's answer, the last
// failure and whether an operation runs. Lives on the executor's thread; every call goes
// through the shell's request function and is judged by its own route's success status.
// Operations run in the model's own scope: they finish after the view that started them has
// gone, and an answer for a gone model is dropped with it.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "Tolvo_Companion/core/remotes/records.hpp"

namespace tolvo::companion {

struct RemotesState {
  std::vector<CompanionRemote> list{};  // the bridge's order: by name, case ignored
  std::optional<RemoteFound> found{};   // the last test's answer
  std::string note{};                   // the last failure, a sentence for the owner
  bool busy = false;                    // a test, add or removal runs
};

class Remotes {
 public:
  static constexpr std::string_view kPath = "/companion/remotes";
  static constexpr double kListWait = 8, kTestWait = 1200, kChangeWait = 30;

  explicit Remotes(Requests& requests);
  Remotes(const Remotes&) = delete;
  Remotes& operator=(const Remotes&) = delete;

  const RemotesState& state() const { return s_; }
  // Called after every change of the state.
  void on_change(std::function<void()> fn) { changed_ = std::move(fn); }
  // Starts t in the model's scope.
  void spawn(Task<void> t) { scope_.spawn(std::move(t)); }
  Executor& executor() const { return requests_.executor(); }

  // The views clear these before a new sheet and after an edit of the address.
  void set_note(std::string note);
  void clear_found();

  // Reads the list again; any failure changes nothing.
  Task<void> refresh();
  // Tests a desktop not yet added; the outcome is in found and note.
  Task<void> test(RemoteForm form);
  // True when the bridge kept it; the list is read again before it returns.
  Task<bool> add(RemoteForm form);
  // Asks the bridge to forget it, then reads the list again whatever came back.
  Task<void> remove(CompanionRemote remote);

 private:
  void changed() {
    if (changed_) changed_();
  }
  Requests& requests_;
  RemotesState s_;
  std::function<void()> changed_;
  Scope scope_{requests_.executor()};
};

}  // namespace tolvo::companion
