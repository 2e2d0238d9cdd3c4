#pragma once
// A bounded queue that a closing end or a cancelled context can wake, the hand-over between
// the relay link's tasks.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "lib/base/context.hpp"

namespace tolvo::relay {

template <class T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap) {}

  // Without waiting; false when full or closed.
  bool try_push(T v) {
    std::lock_guard l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for room; false when ctx ended or the queue closed first.
  bool push(const Context& ctx, T v) {
    auto wake = ctx.on_done([this] { notify(); });
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return closed_ || ctx.done() || q_.size() < cap_; });
    if (closed_ || ctx.done()) return false;
    q_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // The next value; nullopt when ctx ended, the queue is closed and empty, or until passed.
  std::optional<T> pop(const Context& ctx,
                       std::optional<std::chrono::steady_clock::time_point> until = std::nullopt) {
    auto wake = ctx.on_done([this] { notify(); });
    std::unique_lock l(mu_);
    auto ready = [&] { return !q_.empty() || closed_ || ctx.done(); };
    if (until) {
      cv_.wait_until(l, *until, ready);
    } else {
      cv_.wait(l, ready);
    }
    if (ctx.done() || q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  // The next value without waiting; nullopt when there is none.
  std::optional<T> try_pop() {
    std::lock_guard l(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return v;
  }
  bool empty() const {
    std::lock_guard l(mu_);
    return q_.empty();
  }
  bool full() const {
    std::lock_guard l(mu_);
    return q_.size() >= cap_;
  }
  void close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  void notify() {
    std::lock_guard l(mu_);
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  size_t cap_;
  bool closed_ = false;
};

}  // namespace tolvo::relay
