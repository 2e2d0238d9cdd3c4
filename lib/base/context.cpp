#include "lib/base/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvo {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_cb = 1;
  uint64_t running_cb = 0;  // the callback end_state is running now, 0 for none
  std::thread::id runner;
  std::shared_ptr<State> parent;  // keeps ancestors alive so their cancel reaches us
  bool root = false;              // background(): never ends, so it keeps no children
  size_t prune_at = 16;           // children count at which ended ones are next swept out
};

struct Context::Callback::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
};

namespace {

void end_state(const std::shared_ptr<Context::State>& s, const Error& reason);

// One process-wide timer thread ends contexts whose deadline passes.
class DeadlineWatch {
 public:
  static DeadlineWatch& get() {
    static DeadlineWatch* w = new DeadlineWatch();  // never destroyed: contexts may outlive statics
    return *w;
  }
  void add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    items_.emplace(at, std::move(s));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = items_.begin();
      if (Context::Clock::now() < it->first) {
        auto at = it->first;
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = it->second.lock();
      items_.erase(it);
      if (s) {
        lk.unlock();
        end_state(s, ErrDeadline);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> items_;
  bool started_ = false;
};

void end_state(const std::shared_ptr<Context::State>& s, const Error& reason) {
  std::vector<std::weak_ptr<Context::State>> kids;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    s->err = reason;
    kids.swap(s->children);
  }
  s->cv.notify_all();
  // One callback at a time, each taken out under the lock, so an unregistering owner either
  // removes it before it runs or waits until it has finished.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(s->mu);
      if (s->callbacks.empty()) {
        s->running_cb = 0;
        break;
      }
      auto it = s->callbacks.begin();
      s->running_cb = it->first;
      s->runner = std::this_thread::get_id();
      fn = std::move(it->second);
      s->callbacks.erase(it);
    }
    fn();
    {
      std::lock_guard lk(s->mu);
      s->running_cb = 0;
    }
    s->cv.notify_all();
  }
  for (auto& k : kids) {
    if (auto c = k.lock()) end_state(c, reason);
  }
}

bool expired(Context::State& s) {
  return s.deadline && Context::Clock::now() >= *s.deadline;
}

}  // namespace

Context Context::background() {
  static std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

Context Context::child() const { return with_deadline(Clock::time_point::max()); }

Context Context::with_deadline(Clock::time_point deadline) const {
  auto c = std::make_shared<State>();
  std::optional<Error> parent_err;
  if (s_->root) {
    // Every request makes a child of the root: no lock, no bookkeeping.
    if (deadline != Clock::time_point::max()) c->deadline = deadline;
  } else {
    c->parent = s_;
    std::lock_guard lk(s_->mu);
    c->deadline = s_->deadline;
    if (deadline != Clock::time_point::max()) {
      c->deadline = c->deadline ? std::min(*c->deadline, deadline) : deadline;
    }
    parent_err = s_->err;
    if (!parent_err) {
      if (s_->children.size() >= s_->prune_at) {
        std::erase_if(s_->children, [](auto& w) { return w.expired(); });
        s_->prune_at = std::max<size_t>(16, 2 * s_->children.size());
      }
      s_->children.push_back(c);
    }
  }
  if (parent_err) {
    c->err = parent_err;
  } else if (c->deadline) {
    if (Clock::now() >= *c->deadline) {
      c->err = ErrDeadline;
    } else {
      DeadlineWatch::get().add(*c->deadline, c);
    }
  }
  return Context(c);
}

void Context::cancel() const { end_state(s_, ErrCanceled); }
void Context::cancel(const Error& reason) const { end_state(s_, reason); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->err.has_value() || expired(*s_);
}

std::optional<Error> Context::err() const {
  std::lock_guard lk(s_->mu);
  if (s_->err) return s_->err;
  if (expired(*s_)) return ErrDeadline;
  return std::nullopt;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

std::optional<Context::Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return std::max(Clock::duration::zero(), *d - Clock::now());
}

bool Context::wait_for(Clock::duration d) const {
  std::unique_lock lk(s_->mu);
  auto until = Clock::now() + d;
  if (s_->deadline && *s_->deadline < until) until = *s_->deadline;
  s_->cv.wait_until(lk, until, [&] { return s_->err.has_value(); });
  return s_->err.has_value() || expired(*s_);
}

void Context::wait() const {
  std::unique_lock lk(s_->mu);
  for (;;) {
    if (s_->err || expired(*s_)) return;
    if (s_->deadline) {
      s_->cv.wait_until(lk, *s_->deadline);
    } else {
      s_->cv.wait(lk);
    }
  }
}

Context::Callback Context::on_done(std::function<void()> fn) const {
  Callback cb;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      auto impl = std::make_shared<Callback::Impl>();
      impl->state = s_;
      impl->id = s_->next_cb++;
      s_->callbacks.emplace(impl->id, std::move(fn));
      cb.impl_ = std::move(impl);
      return cb;
    }
  }
  fn();
  return cb;
}

Context::Callback& Context::Callback::operator=(Callback&& o) noexcept {
  if (this != &o) {
    reset();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Callback::~Callback() { reset(); }

void Context::Callback::reset() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::unique_lock lk(s->mu);
    s->callbacks.erase(impl_->id);
    // Wait out a run in progress on another thread; from inside the callback, just return.
    s->cv.wait(lk, [&] { return s->running_cb != impl_->id || s->runner == std::this_thread::get_id(); });
  }
  impl_.reset();
}

}  // namespace tolvo
