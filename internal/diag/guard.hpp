#pragma once
// The guard: a failure that leaves guarded code is recorded as a report by the current
// recorder before it goes on.
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tolvo::diag {

// Records the failure v when a recorder runs, and marks it so that the crash output of the
// process's end says it was already recorded. The frames are those where this thread threw v
// (the stack has usually unwound by the time it is caught), else the caller's; the exception
// name follows v's type. For the guard, and for a request's fault handler that caught v and
// answers instead of rethrowing. Safe without a recorder (then it records nothing).
void record_panic(const std::exception_ptr& v);
// The same for a failure known only as text.
void record_panic(std::string_view what, std::string_view stack = {});

// Gives the calling thread what crash reports need (an alternate signal stack); once per thread.
void guard_enter();

// Runs fn; an exception leaving it is recorded and thrown on.
template <class F>
decltype(auto) guard(F&& fn) {
  guard_enter();
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    record_panic(std::current_exception());
    throw;
  }
}

// A TaskGroup wrap: runs each task of the group under the guard.
void guarded(const std::string& name, const std::function<void()>& task);

// The current thread's stack text in the crash output's grammar, innermost first.
std::string stack_text();

}  // namespace tolvo::diag
