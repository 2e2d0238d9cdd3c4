#include "lib/base/errno.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tolvo {

Error errno_error(std::string_view op, std::string_view path, int e) {
  std::string text = path.empty() ? fmt::format("{}: {}", op, std::strerror(e))
                                  : fmt::format("{} {}: {}", op, path, std::strerror(e));
  return Error::with_detail(std::move(text), Errno{e});
}

}  // namespace tolvo
