#include "lib/base/event.hpp"

namespace tolvo {

void Event::fire() {
  {
    std::lock_guard l(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool Event::fired() const {
  std::lock_guard l(mu_);
  return fired_;
}

bool Event::wait_for(std::chrono::milliseconds d) const {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return fired_; });
}

}  // namespace tolvo
