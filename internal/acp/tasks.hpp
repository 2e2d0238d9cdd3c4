#pragma once
// The background tasks of one owner: started here, joined by join() or the destructor.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvo::acp {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { join(); }

  void start(std::function<void()> fn);
  // Waits for every task, also those started meanwhile. A task that joins its own owner is
  // detached instead of waiting for itself.
  void join();

 private:
  struct Task {
    std::thread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tolvo::acp
