#include "tolvo-screen/loop.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace tolvo::helper {

Loop::Loop(xcb_connection_t* c) : c_(c), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Loop::~Loop() { ::close(wake_); }

void Loop::post(std::function<void()> fn) {
  {
    std::lock_guard l(mu_);
    tasks_.push_back(std::move(fn));
  }
  uint64_t one = 1;
  std::ignore = ::write(wake_, &one, sizeof one);
}

int Loop::every(std::chrono::milliseconds period, std::function<void()> fn) {
  int id = next_id_++;
  timers_[id] = Timer{period, std::move(fn), Clock::now() + period};
  return id;
}

void Loop::cancel(int id) { timers_.erase(id); }

void Loop::run(std::function<void()> on_lost) {
  auto drain = [&] {
    if (c_ == nullptr) return;
    while (auto* ev = xcb_poll_for_event(c_)) {
      for (auto& h : handlers_) h(ev);
      std::free(ev);
    }
    if (xcb_connection_has_error(c_) != 0) {
      c_ = nullptr;
      if (on_lost) on_lost();
    }
  };
  for (;;) {
    drain();
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard l(mu_);
        if (tasks_.empty()) break;
        fn = std::move(tasks_.front());
        tasks_.pop_front();
      }
      fn();
    }
    const auto now = Clock::now();
    // A timer may cancel itself or others while it runs: walk by id.
    for (int id = 0; (id = [&] { auto it = timers_.upper_bound(id); return it == timers_.end() ? -1 : it->first; }()) >= 0;) {
      auto it = timers_.find(id);
      if (it->second.due > now) continue;
      it->second.due = now + it->second.period;
      auto fn = it->second.fn;
      fn();
    }
    // Replies waited for above may have queued events that the socket no longer shows.
    drain();
    if (c_ != nullptr) xcb_flush(c_);
    int wait = 1000;
    for (auto& [id, t] : timers_) {
      wait = std::min<int>(wait, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(t.due - Clock::now()).count()) + 1);
    }
    {
      std::lock_guard l(mu_);
      if (!tasks_.empty()) wait = 0;
    }
    pollfd pfd[2] = {{wake_, POLLIN, 0}, {c_ != nullptr ? xcb_get_file_descriptor(c_) : -1, POLLIN, 0}};
    ::poll(pfd, c_ != nullptr ? 2 : 1, std::max(wait, 0));
    uint64_t n;
    std::ignore = ::read(wake_, &n, sizeof n);
  }
}

}  // namespace tolvo::helper
