#pragma once
// Jobs run once at their time, in time order, on one thread the first job starts. stop() drops
// what is still waiting and joins the thread; a job that stops its own Timers is not waited for.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tolvo {

class Timers {
 public:
  Timers() = default;
  Timers(const Timers&) = delete;
  Timers& operator=(const Timers&) = delete;
  ~Timers() { stop(); }

  // Runs job once d from now; after stop() it is dropped.
  void after(std::chrono::nanoseconds d, std::function<void()> job);
  void stop();
  // Jobs waiting for their time.
  size_t waiting() const;

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  // By time; jobs due at the same time keep the order they were added in.
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> jobs_;
  bool stopped_ = false;
  std::thread task_;
};

}  // namespace tolvo
