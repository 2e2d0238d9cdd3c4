#pragma once
// The helper's main thread: one loop over its X connection's events, tasks handed over from
// other threads, and timers. Input and the clipboard live here and are touched by nothing else.
#include <sys/eventfd.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include <xcb/xcb.h>

namespace tolvo::helper {

class Loop {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Loop(xcb_connection_t* c);  // c may be null: then the loop runs tasks and timers only
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // From any thread.
  void post(std::function<void()> fn);
  // On the loop's thread: fn runs every period until the returned id is cancelled.
  int every(std::chrono::milliseconds period, std::function<void()> fn);
  void cancel(int id);
  // Every X event of the connection goes to each handler in turn.
  void on_event(std::function<void(const xcb_generic_event_t*)> fn) { handlers_.push_back(std::move(fn)); }
  // Runs until the process ends; on_lost runs when the X connection breaks.
  [[noreturn]] void run(std::function<void()> on_lost);

 private:
  struct Timer {
    std::chrono::milliseconds period;
    std::function<void()> fn;
    Clock::time_point due;
  };
  xcb_connection_t* c_;
  int wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, Timer> timers_;
  int next_id_ = 1;
  std::vector<std::function<void(const xcb_generic_event_t*)>> handlers_;
};

}  // namespace tolvo::helper
