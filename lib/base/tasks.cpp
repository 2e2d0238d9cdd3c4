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

}  // namespace

void join_or_detach(std::thread& t) { join_unless_self(t); }
void join_or_detach(std::jthread& t) { join_unless_self(t); }

void TaskGroup::start(std::string name, std::function<void()> task) { launch(std::move(name), std::move(task), true); }

void TaskGroup::start_unwrapped(std::string name, std::function<void()> task) {
  launch(std::move(name), std::move(task), false);
}

void TaskGroup::launch(std::string name, std::function<void()> task, bool wrapped) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::function<void()> body;
  if (wrapped && wrap_) {
    body = [wrap = wrap_, name, task = std::move(task)] { wrap(name, task); };
  } else {
    body = std::move(task);
  }
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        finished.splice(finished.end(), tasks_, it++);
      } else {
        ++it;
      }
    }
    std::thread t([body = std::move(body), done] {
      body();
      done->store(true);
    });
    tasks_.push_back(Task{std::move(name), std::move(t), std::move(done)});
  }
  for (auto& t : finished) t.thread.join();
}

void TaskGroup::join() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) join_or_detach(t.thread);
  }
}

size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.done->load(); }));
}

}  // namespace tolvo
