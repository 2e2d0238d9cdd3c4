#include "lib/log/queue.hpp"

namespace tolvo::log {

namespace {

// Every request pushes a line or two and the lock is held only to append one: a caller that
// finds it taken spins a moment rather than sleeping, as a sleep and a wake-up cost far more
// than the wait, and a sleeper makes each unlock a system call.
void lock_briefly(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 100; ++i) {
    if (lk.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }
  lk.lock();
}

}  // namespace

LineQueue::LineQueue(Sink sink, size_t max_bytes) : sink_(std::move(sink)), max_(max_bytes) {
  thread_.start("log-writer", [this] { run(); });
}

LineQueue::~LineQueue() { close(); }

void LineQueue::push(std::string line) {
  std::unique_lock lock(mu_, std::defer_lock);
  lock_briefly(lock);
  if (closed_) {
    lock.unlock();
    std::lock_guard sink(sink_mu_);
    sink_({std::move(line)});
    return;
  }
  auto fits = [&] { return bytes_ == 0 || bytes_ + line.size() <= max_ || closed_; };
  if (!fits()) {
    ++hurry_;
    work_.notify_one();
    room_.wait(lock, fits);
    --hurry_;
  }
  if (closed_) {
    lock.unlock();
    std::lock_guard sink(sink_mu_);
    sink_({std::move(line)});
    return;
  }
  bytes_ += line.size();
  waiting_.push_back(std::move(line));
  ++pushed_;
  if (idle_) {
    idle_ = false;
    work_.notify_one();
  }
}

void LineQueue::flush() {
  std::unique_lock lock(mu_);
  uint64_t target = pushed_;
  if (written_ >= target || closed_) return;
  ++hurry_;
  work_.notify_one();
  written_cv_.wait(lock, [&] { return written_ >= target || closed_; });
  --hurry_;
}

void LineQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    work_.notify_one();
  }
  thread_.join();
}

void LineQueue::run() {
  std::vector<std::string> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    idle_ = true;
    work_.wait(lock, [&] { return !waiting_.empty() || closing_; });
    idle_ = false;
    if (waiting_.empty()) {
      // Only now, with nothing left, may callers write for themselves: their lines come last.
      closed_ = true;
      room_.notify_all();
      written_cv_.notify_all();
      return;
    }
    work_.wait_for(lock, kGather, [&] { return closing_ || hurry_ > 0; });
    batch.swap(waiting_);
    bytes_ = 0;
    room_.notify_all();
    lock.unlock();
    {
      std::lock_guard sink(sink_mu_);
      sink_(batch);
    }
    lock_briefly(lock);
    written_ += batch.size();
    batch.clear();
    written_cv_.notify_all();
  }
}

}  // namespace tolvo::log
