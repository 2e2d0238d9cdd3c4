#pragma once
// Cancellation and deadlines carried into blocking calls, with children that end with their parent.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "lib/base/error.hpp"

namespace tolvo {

inline const Error ErrCanceled = Error::sentinel("context canceled");
inline const Error ErrDeadline = Error::sentinel("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never cancelled, no deadline.
  static Context background();

  // A child cancelled by cancel() on it or on any ancestor.
  Context child() const;
  // A child that also ends at the deadline (the earlier of its own and the parent's).
  Context with_deadline(Clock::time_point deadline) const;
  // A time-out too long to add to now (duration::max() for "no end") gives no deadline.
  Context with_timeout(Clock::duration d) const { return with_deadline(later(Clock::now(), d)); }

  // Ends this context and its children; the first reason stays.
  void cancel() const;
  void cancel(const Error& reason) const;

  bool done() const;
  // ErrCanceled, ErrDeadline (or the reason given to cancel), or nullopt while running.
  std::optional<Error> err() const;
  std::optional<Clock::time_point> deadline() const;
  // Time left before the deadline; nullopt without one.
  std::optional<Clock::duration> remaining() const;

  // Blocks until done or until d has passed; true when done.
  bool wait_for(Clock::duration d) const;
  void wait() const;

  // Runs fn once when the context ends (at once when it already has). The returned
  // handle unregisters on destruction, waiting for a run in progress; fn must not block. An
  // exception from fn leaves cancel() once every other callback and child has been ended.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&&) noexcept = default;
    Callback& operator=(Callback&&) noexcept;
    ~Callback();
    void reset();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  [[nodiscard]] Callback on_done(std::function<void()> fn) const;

  struct State;

 private:
  // now + d, held at time_point::max() instead of overflowing.
  static Clock::time_point later(Clock::time_point now, Clock::duration d) {
    return d > Clock::time_point::max() - now ? Clock::time_point::max() : now + d;
  }
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace tolvo
