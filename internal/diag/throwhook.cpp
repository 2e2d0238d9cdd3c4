// Every throw of this program passes here first, so that a failure caught later (by the guard,
// after the stack has unwound) is reported with the frames where it was thrown. Only program
// counters are taken here; naming them waits until a report needs them.
#include <dlfcn.h>

#include <cstdlib>

namespace tolvo::diag::detail {
void note_throw(const void* object, const void* type);
}

extern "C" {
[[noreturn]] void __cxa_throw(void* object, void* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, void*, void (*)(void*));
  static Throw real = reinterpret_cast<Throw>(dlsym(RTLD_NEXT, "__cxa_throw"));
  if (!real) std::abort();
  tolvo::diag::detail::note_throw(object, type);
  real(object, type, destroy);
  __builtin_unreachable();
}
}
