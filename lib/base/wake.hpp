#pragma once
// A pipe whose only job is to wake a poll() from another thread: poll fd() for POLLIN; once
// woken it stays readable. A pipe that could not be made has fd() -1, which poll() skips.
#include <fcntl.h>
#include <unistd.h>

namespace tolvo {

class WakePipe {
 public:
  WakePipe() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
  }
  WakePipe(const WakePipe&) = delete;
  WakePipe& operator=(const WakePipe&) = delete;
  ~WakePipe() {
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  int fd() const { return fds_[0]; }
  void wake() const {
    if (fds_[1] < 0) return;
    [[maybe_unused]] ssize_t n = ::write(fds_[1], "x", 1);  // a full pipe is already readable
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace tolvo
