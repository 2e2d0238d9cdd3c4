#pragma once
// The thread the companion's state lives on: work is posted to it, now or after a while, and
// it tells the time. The app runs it on Qt's event loop; unit tests run a manual one whose
// clock moves only when the test says so.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace tolvo::companion {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Executor() = default;
  // Both may be called from any thread; fn runs on the executor's thread.
  virtual void post(std::function<void()> fn) = 0;
  virtual void post_after(Clock::duration d, std::function<void()> fn) = 0;
  virtual Clock::time_point now() const = 0;
};

// Runs what is posted only when the test calls run(); time stands still until advance().
class ManualExecutor : public Executor {
 public:
  void post(std::function<void()> fn) override;
  void post_after(Clock::duration d, std::function<void()> fn) override;
  Clock::time_point now() const override;

  // Runs everything that is due, including what the work posts meanwhile; the number run.
  size_t run();
  // Moves the clock on by d in steps, running what falls due at each timer's own time.
  void advance(Clock::duration d);
  // Runs due work, waiting in real time for work posted from other threads (finished
  // requests), until pred holds or timeout passes.
  bool run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Moves the clock to the next timer and runs what is due then; false when none is set.
  bool advance_to_next();
  // Timers not yet due, and work posted and not yet run.
  size_t pending_timers() const;
  size_t ready() const;

 private:
  struct Timer {
    Clock::time_point at;
    unsigned long seq;
    std::function<void()> fn;
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> ready_;  // [mu_]
  std::vector<Timer> timers_;                // [mu_]
  unsigned long seq_ = 0;                    // [mu_]
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(24 * 365);  // [mu_]
};

}  // namespace tolvo::companion
