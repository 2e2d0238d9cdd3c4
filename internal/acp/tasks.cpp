#include "internal/acp/tasks.hpp"

namespace tolvo::acp {

void Tasks::start(std::function<void()> fn) {
  std::list<Task> finished;
  std::lock_guard lock(mu_);
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      finished.splice(finished.end(), tasks_, it++);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  for (auto& t : finished) t.t.join();
}

void Tasks::join() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lock(mu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    for (auto& t : all) {
      if (t.t.get_id() == std::this_thread::get_id()) {
        t.t.detach();
      } else {
        t.t.join();
      }
    }
  }
}

}  // namespace tolvo::acp
