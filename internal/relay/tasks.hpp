#pragma once
// Threads with one owner: each is joined by the owner, finished ones as new ones start and
// the rest when the owner ends them all.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tolvo::relay {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { join_all(); }

  void go(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::list<std::thread> finished;
    {
      std::lock_guard l(mu_);
      for (auto it = list_.begin(); it != list_.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(it->th));
          it = list_.erase(it);
        } else {
          ++it;
        }
      }
      list_.push_back({std::thread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                       }),
                       done});
    }
    for (auto& t : finished) t.join();
  }

  // Waits for every task; the caller must have made them end (cancelled their context).
  void join_all() {
    for (;;) {
      std::list<Item> all;
      {
        std::lock_guard l(mu_);
        all.swap(list_);
      }
      if (all.empty()) return;
      for (auto& t : all) t.th.join();
    }
  }

 private:
  struct Item {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Item> list_;
};

}  // namespace tolvo::relay
