#include "Tolvo_Companion/core/link/executor.hpp"

#include <algorithm>

namespace tolvo::companion {

void ManualExecutor::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    ready_.push_back(std::move(fn));
  }
  cv_.notify_all();
}

void ManualExecutor::post_after(Clock::duration d, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  timers_.push_back({now_ + std::max(d, Clock::duration::zero()), seq_++, std::move(fn)});
}

Executor::Clock::time_point ManualExecutor::now() const {
  std::lock_guard lk(mu_);
  return now_;
}

size_t ManualExecutor::run() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lk(mu_);
      // Timers due now join the queue in their order.
      std::stable_sort(timers_.begin(), timers_.end(),
                       [](const Timer& a, const Timer& b) { return a.at != b.at ? a.at < b.at : a.seq < b.seq; });
      while (!timers_.empty() && timers_.front().at <= now_) {
        ready_.push_back(std::move(timers_.front().fn));
        timers_.erase(timers_.begin());
      }
      if (ready_.empty()) return n;
      fn = std::move(ready_.front());
      ready_.pop_front();
    }
    fn();
    ++n;
  }
}

void ManualExecutor::advance(Clock::duration d) {
  Clock::time_point end;
  {
    std::lock_guard lk(mu_);
    end = now_ + d;
  }
  run();
  for (;;) {
    {
      std::lock_guard lk(mu_);
      auto next = std::min_element(timers_.begin(), timers_.end(),
                                   [](const Timer& a, const Timer& b) { return a.at < b.at; });
      if (next == timers_.end() || next->at > end) {
        now_ = end;
        break;
      }
      now_ = std::max(now_, next->at);
    }
    run();
  }
  run();
}

bool ManualExecutor::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    run();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return pred();
    // Short waits: what pred reads may change on another thread without anything posted.
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(5)),
                   [&] { return !ready_.empty(); });
  }
}

bool ManualExecutor::advance_to_next() {
  {
    std::lock_guard lk(mu_);
    auto next = std::min_element(timers_.begin(), timers_.end(),
                                 [](const Timer& a, const Timer& b) { return a.at < b.at; });
    if (next == timers_.end()) return false;
    now_ = std::max(now_, next->at);
  }
  run();
  return true;
}

size_t ManualExecutor::ready() const {
  std::lock_guard lk(mu_);
  return ready_.size();
}

size_t ManualExecutor::pending_timers() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

}  // namespace tolvo::companion
