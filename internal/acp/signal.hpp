#pragma once
// A one-slot notification: posting never waits, and posts while one is pending merge into it.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvo::acp {

class Signal {
 public:
  void post() {
    {
      std::lock_guard lock(mu_);
      full_ = true;
    }
    cv_.notify_all();
  }
  // Takes the pending post; false when none came within d.
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return full_; })) return false;
    full_ = false;
    return true;
  }
  // Takes the pending post without waiting.
  bool take() {
    std::lock_guard lock(mu_);
    bool f = full_;
    full_ = false;
    return f;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool full_ = false;
};

}  // namespace tolvo::acp
