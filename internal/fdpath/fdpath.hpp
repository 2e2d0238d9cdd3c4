#pragma once
// Open folders as descriptors, and the place an open descriptor lies now: the path follows the
// object through moves and past the symbolic links it was opened by.
#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace tolvo::fdpath {

// An open descriptor with the name it was opened by; closed on destruction.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  int fd() const { return fd_; }
  const std::string& name() const { return name_; }
  void close();
  // The descriptor, now the caller's to close (where a failed close matters).
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
  std::string name_;
};

// What a failed open carries beside its text "open <path>: <system error>".
struct PathError {
  std::string op;
  std::string path;
  int err = 0;  // errno
};

// Opens path as a folder only (read-only, non-blocking, closed on exec), following links and
// retrying when a signal interrupts. Anything but a folder fails with "not a directory"
// at once (a named pipe does not wait for a writer).
Result<File> open_dir(const std::string& path);

// The current path of an open descriptor; nullopt when the system gives none (closed, a kind
// without a path). Never closes or moves it.
std::optional<std::string> path(int fd);
inline std::optional<std::string> path(const File& f) { return path(f.fd()); }

}  // namespace tolvo::fdpath
