#pragma once
// Threads with one owner. start() runs a task on a thread of its own; join() and the destructor
// wait for every task, also those started meanwhile, so nothing outlives its owner. Threads of
// finished tasks are joined at the next start, so a long-lived group does not collect them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
  // A thread whose task is done waits up to keep_idle for the next one, so that a group that
  // starts many short tasks does not start a thread for each. At most kKeepIdleMost wait at
  // once; the others end at once, so that a burst leaves no crowd of idle threads behind.
  explicit TaskGroup(std::chrono::nanoseconds keep_idle, Wrap wrap = {})
      : wrap_(std::move(wrap)), keep_idle_(keep_idle) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { join(); }

  // The process's guard: a group made without a wrap runs each task under it, so a task of
  // any package is recorded when it fails, whether or not its owner knows the recorder. Set
  // once at start, before the first task; null (the default) runs tasks as they are.
  using Guard = void (*)(const std::string& name, const std::function<void()>& task);
  static void guard_all(Guard guard);

  void start(std::string name, std::function<void()> task);
  // The same, without the wrap: for a task that wraps its own parts.
  void start_unwrapped(std::string name, std::function<void()> task);
  // Waits for every task; the caller must have made them end (cancelled their context). A
  // task that joins its own group is not waited for (see join_or_detach).
  void join();
  // Tasks started and not yet finished.
  size_t running() const;
  // Whether the calling thread is one of the group's, e.g. to let go of what a task holds
  // instead of waiting for it.
  bool inside() const;

 private:
  // Shared by the group and the thread, so that a thread let go of touches nothing of the group.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;  // [mu] the next task, handed to a waiting thread
    bool busy = true;           // [mu]
    bool quit = false;          // [mu]
    bool done = false;          // [mu] the thread takes no more tasks
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<Slot> slot;
  };
  static constexpr int kKeepIdleMost = 2;
  void launch(std::function<void()> task);
  static void work(const std::shared_ptr<Slot>& slot, std::chrono::nanoseconds keep_idle,
                   const std::shared_ptr<std::atomic<int>>& idle);

  // Marks the group's threads: a thread let go of outlives the group, so it keeps a number
  // rather than a pointer.
  static std::atomic<uint64_t> serials_;
  static std::atomic<Guard> guard_;
  const uint64_t serial_ = ++serials_;
  Wrap wrap_;
  std::chrono::nanoseconds keep_idle_{0};
  // Threads waiting for a next task; shared, as a thread let go of outlives the group.
  std::shared_ptr<std::atomic<int>> idle_ = std::make_shared<std::atomic<int>>(0);
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tolvo
