// The guard's side of the recorder: what guarded code that fails leaves behind.
#include "internal/diag/guard.hpp"
#include "internal/diag/internal.hpp"
#include "internal/diag/recorder.hpp"

namespace tolvo::diag {

void guard_enter() { detail::ensure_alt_stack(); }

void guarded(const std::string&, const std::function<void()>& task) { guard(task); }

void record_panic(const std::exception_ptr& v) {
  auto rec = current();
  if (!rec || !v) return;
  rec->panic(v, detail::throw_stack_text(v));
  detail::mark_recorded(v);
}

void record_panic(std::string_view what, std::string_view stack) {
  auto rec = current();
  if (!rec) return;
  if (stack.empty()) rec->panic_text(what, stack_text());
  else rec->panic_text(what, stack);
}

}  // namespace tolvo::diag
