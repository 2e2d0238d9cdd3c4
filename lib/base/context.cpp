#include "lib/base/context.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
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
  uint64_t watch_id = 0;          // its entry in the deadline watch, 0 for none
  ~State();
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
  uint64_t next_id() { return ids_.fetch_add(1, std::memory_order_relaxed); }
  void add(Context::Clock::time_point at, uint64_t id, std::weak_ptr<Context::State> s) {
    std::lock_guard lk(mu_);
    items_.emplace(at, Item{id, std::move(s)});
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_one();
  }
  // An ended or dropped context gives its entry back at once: a long deadline must not keep
  // the memory of every context made with it until then.
  void remove(Context::Clock::time_point at, uint64_t id) {
    std::lock_guard lk(mu_);
    auto [b, e] = items_.equal_range(at);
    for (auto it = b; it != e; ++it) {
      if (it->second.id == id) {
        items_.erase(it);
        return;
      }
    }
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
      std::weak_ptr<Context::State> w = std::move(it->second.state);
      items_.erase(it);
      lk.unlock();
      // The last owner may drop the context meanwhile; its destructor takes mu_, so the
      // reference goes before the lock is taken again.
      if (auto s = w.lock()) end_state(s, ErrDeadline);
      lk.lock();
    }
  }
  struct Item {
    uint64_t id;
    std::weak_ptr<Context::State> state;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, Item> items_;
  std::atomic<uint64_t> ids_{1};
  bool started_ = false;
};

void end_state(const std::shared_ptr<Context::State>& s, const Error& reason) {
  // The root is shared by the whole process and promises never to end.
  if (s->root) return;
  std::vector<std::weak_ptr<Context::State>> kids;
  uint64_t watch_id;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    s->err = reason;
    kids.swap(s->children);
    watch_id = s->watch_id;
  }
  s->cv.notify_all();
  if (watch_id != 0) DeadlineWatch::get().remove(*s->deadline, watch_id);
  std::exception_ptr thrown;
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
    // A callback that throws must not leave running_cb set (its owner's reset would wait for
    // ever) nor stop the other callbacks and the children: finish, then pass the first on.
    try {
      fn();
    } catch (...) {
      if (!thrown) thrown = std::current_exception();
    }
    {
      std::lock_guard lk(s->mu);
      s->running_cb = 0;
    }
    s->cv.notify_all();
  }
  for (auto& k : kids) {
    if (auto c = k.lock()) {
      try {
        end_state(c, reason);
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    }
  }
  if (thrown) std::rethrow_exception(thrown);
}

bool expired(Context::State& s) {
  return s.deadline && Context::Clock::now() >= *s.deadline;
}

}  // namespace

Context::State::~State() {
  if (watch_id != 0) DeadlineWatch::get().remove(*deadline, watch_id);
}

Context Context::background() {
  // Kept for the life of the process and held without a count: every request copies it,
  // and a shared count would be one cache line that all cores write.
  static const std::shared_ptr<State> root = [] {
    auto* s = new State();
    s->root = true;
    return std::shared_ptr<State>(std::shared_ptr<State>(), s);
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
    c->err = parent_err;  // never published: no one else sees c yet
  } else if (c->deadline) {
    // c is already among the parent's children, so the parent's end may reach it on another
    // thread from here on: its fields change under its lock only.
    uint64_t id = 0;
    {
      std::lock_guard lk(c->mu);
      if (!c->err) {
        if (Clock::now() >= *c->deadline) {
          c->err = ErrDeadline;
        } else {
          id = c->watch_id = DeadlineWatch::get().next_id();
        }
      }
    }
    if (id != 0) DeadlineWatch::get().add(*c->deadline, id, c);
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
  auto until = later(Clock::now(), d);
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
  if (s_->root) return cb;  // it never ends, so fn would never run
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
