#pragma once
// A signal that fires once and stays fired, waited on from any thread (a closed channel).
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tolvo {

class Event {
 public:
  void fire();
  bool fired() const;
  // True when it fired before d passed.
  bool wait_for(std::chrono::milliseconds d) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace tolvo
