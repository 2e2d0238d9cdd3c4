#include "platform/fdpath/fdpath.hpp"

#include <limits.h>
#include <unistd.h>

#include <string_view>

namespace tolvo::platform::fdpath {

std::optional<std::string> current_path(int fd) {
  if (fd < 0) return std::nullopt;
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // A full buffer may mean a cut path: no answer beats a wrong one.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string_view target(buf, static_cast<size_t>(n));
  // Pipes and sockets read "pipe:[123]"; only a real place starts with "/".
  if (target.front() != '/') return std::nullopt;
  // The kernel marks a removed file this way; its old name is no place any more.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) return std::nullopt;
  return std::string(target);
}

}  // namespace tolvo::platform::fdpath
