#include "internal/fdpath/fdpath.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "platform/fdpath/fdpath.hpp"

namespace tolvo::fdpath {

namespace {

// The system's error text in the lower-case form the rest of the bridge shows
// ("no such file or directory").
std::string errno_text(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = char(s[0] - 'A' + 'a');
  return s;
}

}  // namespace

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

void File::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<File> open_dir(const std::string& path) {
  auto failed = [&](int err) {
    return fail(Error::with_detail(fmt::format("open {}: {}", path, errno_text(err)), PathError{"open", path, err}));
  };
  // The system would read the name only up to a NUL and open another folder.
  if (path.find('\0') != std::string::npos) return failed(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failed(errno);
  return File(fd, path);
}

std::optional<std::string> path(int fd) {
  auto p = platform::fdpath::current_path(fd);
  if (!p || p->empty()) return std::nullopt;
  return p;
}

}  // namespace tolvo::fdpath
