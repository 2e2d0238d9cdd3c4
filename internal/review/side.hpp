#pragma once
// Work run beside the caller's next step and joined before the caller returns.
#include <future>
#include <system_error>
#include <utility>

namespace tolvo::review {

// On a thread of its own; when none can be started, when the result is asked for.
template <class F>
auto beside(F&& f) {
  try {
    return std::async(std::launch::async, std::forward<F>(f));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::forward<F>(f));
  }
}

}  // namespace tolvo::review
