#pragma once
// Coroutine tasks on the executor. A Task is lazy: it starts when awaited (or spawned in a
// Scope) and hands its value to its awaiter. Work off the executor's thread (a request) is
// awaited with `off`; the task then resumes on the executor. Tasks spawned in a Scope end
// with it: destroying the scope destroys their frames, and a resumption that arrives later
// finds the scope gone and does nothing.
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "Tolvo_Companion/core/link/executor.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::companion {

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  // Alive while the scope that owns the task's root does: resumptions check it.
  std::weak_ptr<void> alive;

  std::suspend_always initial_suspend() noexcept { return {}; }
  struct Final {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto c = h.promise().continuation;
      return c ? c : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  Final final_suspend() noexcept { return {}; }
  void unhandled_exception() { std::terminate(); }
};

// Resumes h on ex unless its scope has ended meanwhile.
inline void resume_on(Executor& ex, std::weak_ptr<void> alive, std::coroutine_handle<> h) {
  ex.post([alive = std::move(alive), h] {
    if (!alive.expired()) h.resume();
  });
}

}  // namespace detail

template <class T>
class Task;

template <class T>
struct TaskPromise : detail::PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
};

template <>
struct TaskPromise<void> : detail::PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
};

template <class T = void>
class [[nodiscard]] Task {
 public:
  using promise_type = TaskPromise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& o) noexcept : h_(std::exchange(o.h_, {})) {}
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      if (h_) h_.destroy();
      h_ = std::exchange(o.h_, {});
    }
    return *this;
  }
  ~Task() {
    if (h_) h_.destroy();
  }

  bool await_ready() const noexcept { return !h_ || h_.done(); }
  template <class P>
  std::coroutine_handle<> await_suspend(std::coroutine_handle<P> awaiter) noexcept {
    h_.promise().continuation = awaiter;
    h_.promise().alive = awaiter.promise().alive;
    return h_;
  }
  T await_resume() {
    if constexpr (!std::is_void_v<T>) return std::move(*h_.promise().value);
  }

  Handle handle() const { return h_; }

 private:
  Handle h_;
};

template <class T>
Task<T> TaskPromise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}
inline Task<void> TaskPromise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

// The owner of spawned tasks.
class Scope {
 public:
  explicit Scope(Executor& ex) : ex_(ex) {}
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
  ~Scope() {
    token_.reset();
    auto roots = std::exchange(roots_, {});
    for (auto h : roots) h.destroy();
  }

  // Starts t on the executor at once (the caller is on it).
  void spawn(Task<void> t);
  size_t running() const { return roots_.size(); }
  Executor& executor() const { return ex_; }
  std::weak_ptr<void> token() const { return token_; }

 private:
  struct Root {
    struct promise_type {
      Scope* scope = nullptr;
      std::weak_ptr<void> alive;
      Root get_return_object() { return Root{std::coroutine_handle<promise_type>::from_promise(*this)}; }
      std::suspend_always initial_suspend() noexcept { return {}; }
      struct Final {
        bool await_ready() noexcept { return false; }
        void await_suspend(std::coroutine_handle<promise_type> h) noexcept {
          if (!h.promise().alive.expired()) h.promise().scope->roots_.erase(h);
          h.destroy();
        }
        void await_resume() noexcept {}
      };
      Final final_suspend() noexcept { return {}; }
      void return_void() {}
      void unhandled_exception() { std::terminate(); }
    };
    std::coroutine_handle<promise_type> h;
  };
  static Root run(Task<void> t) { co_await t; }

  Executor& ex_;
  std::shared_ptr<int> token_ = std::make_shared<int>(0);
  std::set<std::coroutine_handle<>> roots_;
};

inline void Scope::spawn(Task<void> t) {
  auto root = run(std::move(t));
  root.h.promise().scope = this;
  root.h.promise().alive = token_;
  roots_.insert(root.h);
  root.h.resume();
}

// Awaits fn() run on a thread of group; resumes on ex.
template <class T>
struct Off {
  Executor& ex;
  TaskGroup& group;
  std::function<T()> fn;
  // Runs on the thread once the resumption is posted.
  std::function<void()> posted = [] {};
  std::shared_ptr<std::optional<T>> out = std::make_shared<std::optional<T>>();

  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    group.start("companion", [ex = &ex, fn = std::move(fn), posted = std::move(posted), out = out,
                              alive = h.promise().alive, h]() mutable {
      out->emplace(fn());
      detail::resume_on(*ex, std::move(alive), h);
      posted();
    });
  }
  T await_resume() { return std::move(**out); }
};

// Resumes after d on the executor.
struct Sleep {
  Executor& ex;
  Executor::Clock::duration d;
  bool await_ready() const noexcept { return false; }
  template <class P>
  void await_suspend(std::coroutine_handle<P> h) {
    ex.post_after(d, [alive = h.promise().alive, h] {
      if (!alive.expired()) h.resume();
    });
  }
  void await_resume() const noexcept {}
};
inline Sleep sleep_for(Executor& ex, Executor::Clock::duration d) { return Sleep{ex, d}; }

}  // namespace tolvo::companion
