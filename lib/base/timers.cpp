#include "lib/base/timers.hpp"

#include "lib/base/tasks.hpp"

namespace tolvo {

void Timers::after(std::chrono::nanoseconds d, std::function<void()> job) {
  auto now = std::chrono::steady_clock::now();
  auto max = std::chrono::steady_clock::time_point::max();
  // A delay past the clock's range waits for ever rather than wrapping into the past.
  auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  auto at = wait > max - now ? max : now + wait;
  std::lock_guard lock(mu_);
  if (stopped_) return;
  jobs_.emplace(at, std::move(job));
  if (!task_.joinable()) task_ = std::thread([this] { loop(); });
  cv_.notify_all();
}

void Timers::loop() {
  std::unique_lock lock(mu_);
  while (!stopped_) {
    if (jobs_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto next = jobs_.begin();
    if (std::chrono::steady_clock::now() < next->first) {
      const auto at = next->first;  // a job added while this waits may come first
      cv_.wait_until(lock, at);
      continue;
    }
    std::function<void()> run = std::move(next->second);
    jobs_.erase(next);
    lock.unlock();
    run();
    lock.lock();
  }
}

void Timers::stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    jobs_.clear();
    cv_.notify_all();
  }
  join_or_detach(task_);
}

size_t Timers::waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace tolvo
