#include "lib/base/tasks.hpp"

#include <algorithm>

namespace tolvo {

namespace {

template <class T>
void join_unless_self(T& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

thread_local uint64_t group_of_thread = 0;

}  // namespace

std::atomic<uint64_t> TaskGroup::serials_{0};

void join_or_detach(std::thread& t) { join_unless_self(t); }
void join_or_detach(std::jthread& t) { join_unless_self(t); }

std::atomic<TaskGroup::Guard> TaskGroup::guard_{nullptr};

void TaskGroup::guard_all(Guard guard) { guard_.store(guard); }

void TaskGroup::start(std::string name, std::function<void()> task) {
  if (wrap_) {
    task = [wrap = wrap_, name = std::move(name), task = std::move(task)] { wrap(name, task); };
  } else if (auto guard = guard_.load()) {
    task = [guard, name = std::move(name), task = std::move(task)] { guard(name, task); };
  }
  launch(std::move(task));
}

void TaskGroup::start_unwrapped(std::string, std::function<void()> task) { launch(std::move(task)); }

void TaskGroup::launch(std::function<void()> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      std::lock_guard l(it->slot->mu);
      if (it->slot->done) {
        finished.splice(finished.end(), tasks_, it++);
        continue;
      }
      if (task && !it->slot->busy) {
        it->slot->busy = true;
        it->slot->job = std::move(task);
        task = nullptr;
        it->slot->cv.notify_one();
      }
      ++it;
    }
    if (task) {
      auto slot = std::make_shared<Slot>();
      slot->job = std::move(task);
      std::thread t([slot, keep = keep_idle_, idle = idle_, serial = serial_] {
        group_of_thread = serial;
        work(slot, keep, idle);
      });
      tasks_.push_back(Task{std::move(t), std::move(slot)});
    }
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::work(const std::shared_ptr<Slot>& slot, std::chrono::nanoseconds keep_idle,
                     const std::shared_ptr<std::atomic<int>>& idle) {
  std::unique_lock l(slot->mu);
  for (;;) {
    auto job = std::move(slot->job);
    slot->job = nullptr;
    l.unlock();
    job();
    job = nullptr;  // what the task holds goes before it counts as finished
    l.lock();
    slot->busy = false;
    // slot->mu is held from here to done, unless the thread waits: a task is handed only to
    // a thread that waits for one.
    if (!slot->quit && keep_idle.count() > 0) {
      bool handed = false;
      if (idle->fetch_add(1) < kKeepIdleMost) {
        handed = slot->cv.wait_for(l, keep_idle, [&] { return slot->quit || slot->job != nullptr; }) &&
                 slot->job != nullptr;  // also a task handed just as it was told to quit
      }
      idle->fetch_sub(1);
      if (handed) continue;
    }
    slot->done = true;
    return;
  }
}

void TaskGroup::join() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) {
      std::lock_guard l(t.slot->mu);
      t.slot->quit = true;
      t.slot->cv.notify_one();
    }
    for (auto& t : all) join_or_detach(t.thread);
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) {
    std::lock_guard l(t.slot->mu);
    return t.slot->busy;
  }));
}

bool TaskGroup::inside() const { return group_of_thread == serial_; }

}  // namespace tolvo
