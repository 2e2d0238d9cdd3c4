#pragma once
// The companion's one link to the bridge: it finds, starts and watches the bridge program,
// polls its status and publishes what the views show. Lives on the executor's thread; every
// change of a published field calls the change hook once.
#include <functional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/status.hpp"
#include "Tolvo_Companion/core/link/task.hpp"

namespace tolvo::companion {

// What the views show, published by the Bridge.
struct Published {
  std::string name = "This Mac";
  std::string line = "Starting remote control.";
  bool on = false;
  bool ready = false;
  std::vector<CompanionPhone> phones;
  CompanionScreen screen;
  bool operator==(const Published&) const = default;
};

class Bridge {
 public:
  explicit Bridge(Requests& requests);
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  const Published& state() const { return state_; }
  // Called on the executor after each change of a published field.
  void on_change(std::function<void()> hook) { hook_ = std::move(hook); }

  Requests& requests() const { return requests_; }
  Executor& executor() const { return requests_.executor(); }

 protected:
  // Sets a published field; the hook runs when the value changed.
  template <class T>
  void publish(T Published::*field, T value) {
    if (state_.*field == value) return;
    state_.*field = std::move(value);
    if (hook_) hook_();
  }

 private:
  Requests& requests_;
  Published state_;
  std::function<void()> hook_;
};

}  // namespace tolvo::companion
