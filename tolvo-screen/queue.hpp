#pragma once
// A serial queue: one thread that runs tasks one at a time, in order of their due time and, for
// equal times, of their hand-over. The queue owns its thread; destroying it drops the tasks not
// yet begun and joins.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tolvo::helper {

class Queue {
 public:
  using Clock = std::chrono::steady_clock;

  Queue() : thread_([this](std::stop_token st) { run(st); }) {}
  ~Queue() {
    thread_.request_stop();
    cv_.notify_all();
  }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  void post(std::function<void()> fn) { post_at(Clock::now(), std::move(fn)); }
  void post_after(std::chrono::duration<double> d, std::function<void()> fn) {
    post_at(Clock::now() + std::chrono::duration_cast<Clock::duration>(d), std::move(fn));
  }
  // Runs fn on the queue and waits for it; never call it from the queue's own thread.
  void sync(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    post([&] {
      fn();
      std::lock_guard l(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
  }

 private:
  void post_at(Clock::time_point at, std::function<void()> fn) {
    {
      std::lock_guard l(mu_);
      tasks_.emplace(std::make_pair(at, seq_++), std::move(fn));
    }
    cv_.notify_all();
  }
  void run(std::stop_token st) {
    std::unique_lock l(mu_);
    while (!st.stop_requested()) {
      if (tasks_.empty()) {
        cv_.wait(l, st, [&] { return !tasks_.empty(); });
        continue;
      }
      auto first = tasks_.begin();
      const auto due = first->first.first;
      if (due > Clock::now()) {
        // Wakes early for a task due sooner than this one.
        cv_.wait_until(l, st, due, [&] { return tasks_.begin()->first.first < due; });
        continue;
      }
      auto fn = std::move(first->second);
      tasks_.erase(first);
      l.unlock();
      fn();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
  uint64_t seq_ = 0;
  std::jthread thread_;  // last: it stops and joins before the tasks go
};

}  // namespace tolvo::helper
