#pragma once
// Failures of system calls: one text form, and the error number behind it kept for callers
// that act on it.
#include <string_view>

#include "lib/base/error.hpp"

namespace tolvo {

// The system's error number behind a failure, as Error::detail<Errno>() finds it through any
// wrapping.
struct Errno {
  int code = 0;
};

// "<op> <path>: <the system's text for e>", or "<op>: <text>" without a path; carries Errno{e}.
Error errno_error(std::string_view op, std::string_view path, int e);

}  // namespace tolvo
