#pragma once
// Threads with one owner. start() runs a task on a thread of its own; join() and the destructor
// wait for every task, also those started meanwhile, so nothing outlives its owner. Threads of
// finished tasks are joined at the next start, so a long-lived group does not collect them.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvo {

// Joins t, unless t is the calling thread: a thread cannot wait for itself, so it is detached
// and ends on its own. The caller must make sure such a thread touches nothing of it afterwards.
void join_or_detach(std::thread& t);
void join_or_detach(std::jthread& t);

class TaskGroup {
 public:
  // Runs each task, e.g. under a guard that records what escapes it.
  using Wrap = std::function<void(const std::string& name, const std::function<void()>& task)>;

  TaskGroup() = default;
  explicit TaskGroup(Wrap wrap) : wrap_(std::move(wrap)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join(); }

  void start(std::string name, std::function<void()> task);
  // The same, without the wrap: for a task that wraps its own parts.
  void start_unwrapped(std::string name, std::function<void()> task);
  // Waits for every task; the caller must have made them end (cancelled their context). A
  // task that joins its own group is not waited for (see join_or_detach).
  void join();
  // Tasks started and not yet finished.
  size_t running() const;

 private:
  struct Task {
    std::string name;
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void launch(std::string name, std::function<void()> task, bool wrapped);

  Wrap wrap_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tolvo
