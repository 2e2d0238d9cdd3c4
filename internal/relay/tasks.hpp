#pragma once
// Threads with one owner: the owner starts tasks and joins them all when it ends them. A
// thread whose task is done waits a while for the next one, so that a busy channel does not
// start a thread for every call; past a few such waiting threads it ends at once, so that a
// burst of calls leaves no crowd of idle threads behind.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tolvo::relay {

class Tasks {
 public:
  Tasks() = default;
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  ~Tasks() { join_all(); }

  void start(std::function<void()> fn) {
    std::list<std::thread> gone;
    {
      std::lock_guard l(mu_);
      reap(gone);
      ++running_;
      for (auto& w : workers_) {
        if (w.idle && !w.exited) {
          w.idle = false;
          --idle_;
          w.job = std::move(fn);
          w.cv.notify_one();
          fn = nullptr;
          break;
        }
      }
      if (fn) {
        auto& w = workers_.emplace_back();
        w.job = std::move(fn);
        w.th = std::thread([this, &w] { work(w); });
      }
    }
    for (auto& t : gone) t.join();
  }

  // Waits for every task, also those started meanwhile; the caller must have made them end
  // (cancelled their context).
  void join_all() {
    std::list<Worker> all;
    {
      std::unique_lock l(mu_);
      done_.wait(l, [&] { return running_ == 0; });
      for (auto& w : workers_) {
        w.quit = true;
        w.cv.notify_one();
      }
      all.splice(all.end(), workers_);
    }
    for (auto& w : all) w.th.join();
  }

 private:
  static constexpr auto kIdle = std::chrono::seconds(10);
  static constexpr int kKeepIdle = 2;

  struct Worker {
    std::thread th;
    std::function<void()> job;
    bool idle = false;
    bool quit = false;
    bool exited = false;
    std::condition_variable cv;
  };

  void work(Worker& w) {
    std::unique_lock l(mu_);
    for (;;) {
      auto job = std::move(w.job);
      w.job = nullptr;
      l.unlock();
      job();
      job = nullptr;
      l.lock();
      if (--running_ == 0) done_.notify_all();
      if (idle_ >= kKeepIdle) {
        w.exited = true;
        return;
      }
      w.idle = true;
      ++idle_;
      if (!w.cv.wait_for(l, kIdle, [&] { return w.quit || w.job != nullptr; }) || w.quit) {
        if (w.job) continue;  // handed a task just as it was quitting (no longer idle)
        w.idle = false;
        --idle_;
        w.exited = true;
        return;
      }
    }
  }

  // Takes out the threads that stopped waiting for work.
  void reap(std::list<std::thread>& gone) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->exited) {
        gone.push_back(std::move(it->th));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable done_;
  std::list<Worker> workers_;
  int running_ = 0;
  int idle_ = 0;  // workers waiting for a task
};

}  // namespace tolvo::relay
