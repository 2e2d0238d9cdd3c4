// Every throw of this process passes here first, so that a failure caught later (by the guard
// or a request's fault handler, after the stack has unwound) is reported with the frames where
// it was thrown. Until the recorder starts this only forwards; afterwards it also notes the
// program counters (no naming, no allocation), which costs about as much as the throw's own
// unwinding.
//
// The definition lives in the program itself, so it comes before the C++ runtime's (and before
// a sanitizer's interceptor) for every caller; RTLD_NEXT is the next one in that chain. The
// recorder's start refers to arm_throw_hook(), which is what pulls this object out of the
// archive even when a sanitizer's runtime already offers the symbol at link time.
#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace tolvo::diag::detail {
void note_throw(const void* object, const void* type) noexcept;

namespace {
std::atomic<bool> g_armed{false};
}

void arm_throw_hook() { g_armed.store(true, std::memory_order_relaxed); }
}  // namespace tolvo::diag::detail

extern "C" {
[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  // Thread-safe once; dlsym neither throws nor needs anything this hook provides.
  static const Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();  // nothing to forward to: a throw cannot proceed
  if (tolvo::diag::detail::g_armed.load(std::memory_order_relaxed)) tolvo::diag::detail::note_throw(object, type);
  real(object, type, destroy);
  __builtin_unreachable();
}
}
