#pragma once
// The auto-resume card's state: the setting as last known, a save under way, and the note.
#include <functional>
#include <optional>
#include <string>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/task.hpp"

namespace tolvo::companion {

// What the card draws.
struct AutoResumeView {
  bool checked = false;
  bool enabled = false;
  std::string note{};
  bool accent = false;  // the note in the accent colour, else dimmed
};

class AutoResumeModel {
 public:
  struct State {
    std::optional<bool> on{};  // none while unknown or unsupported
    bool busy = false;
    std::string note{};
  };

  explicit AutoResumeModel(Requests& requests) : requests_(requests) {}
  AutoResumeModel(const AutoResumeModel&) = delete;
  AutoResumeModel& operator=(const AutoResumeModel&) = delete;

  const State& state() const { return s_; }
  AutoResumeView view() const;
  void on_change(std::function<void()> hook) { hook_ = std::move(hook); }
  void spawn(Task<void> t) { scope_.spawn(std::move(t)); }

  // Reads the setting when the bridge is ready; run when the card shows and when readiness
  // changes.
  Task<void> read(bool bridge_ready);
  // Moves the switch at once, then keeps what the bridge answers.
  Task<void> save(bool value);

 private:
  void changed() {
    if (hook_) hook_();
  }
  Requests& requests_;
  State s_;
  std::function<void()> hook_;
  Scope scope_{requests_.executor()};
};

}  // namespace tolvo::companion
