#pragma once
// The companion's update area as the views show it: the update row's note, the version ready,
// the question's prompt, the busy flag and the reopen note; the checks on its own (8 s after the
// link starts, then every 4 h) and the actions, passed to the update side. Lives on the
// link's executor; every change of its state is told to each follower.
#include <functional>
#include <string>

#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/link/changes.hpp"

namespace tolvo::companion {

struct UpdateState {
  std::string update_note;
  std::string update_ready;
  bool update_prompt = false;
  bool update_busy = false;
  std::string relaunch_note;
  bool operator==(const UpdateState&) const = default;
};

class UpdateArea {
 public:
  // Starts its own checks when the link starts, for as long as it lives.
  explicit UpdateArea(Bridge& bridge);
  UpdateArea(const UpdateArea&) = delete;
  UpdateArea& operator=(const UpdateArea&) = delete;

  const UpdateState& state() const { return state_; }
  [[nodiscard]] Changes::Follow follow(std::function<void()> f) { return changes_.follow(std::move(f)); }
  Executor& executor() const { return executor_; }

  // The update side behind the actions and the reopen button; without one they do nothing.
  struct Side {
    virtual ~Side() = default;
    virtual void check(bool manual) = 0;
    virtual void dismiss() = 0;
    virtual void install() = 0;
    virtual void relaunch() = 0;
  };
  void set_side(Side* s) { side_ = s; }
  void check_for_update(bool manual);
  void dismiss_update() {
    if (side_) side_->dismiss();
  }
  void install_update() {
    if (side_) side_->install();
  }
  void relaunch() {
    if (side_) side_->relaunch();
  }
  // A field set by the update side or the view's buttons.
  template <class T>
  void set(T UpdateState::*field, T value) {
    if (state_.*field == value) return;
    state_.*field = std::move(value);
    changes_.tell();
  }

  // For tests: the checks made so far.
  int update_checks() const { return update_checks_; }

 private:
  Task<void> poll();

  Executor& executor_;
  UpdateState state_;
  Changes changes_;
  Side* side_ = nullptr;
  bool polling_ = false;
  int update_checks_ = 0;
  Scope scope_;
  Changes::Follow polls_;  // last: ends before the rest goes
};

}  // namespace tolvo::companion
