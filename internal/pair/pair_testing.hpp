#pragma once
// Fixtures shared by the pairing package's tests.
#include <sys/resource.h>

#include <csignal>

namespace tolvo::pair::testing {

// Makes every file write of this process fail (EFBIG) while it lives, as a full disk would;
// works where a read-only folder does not (tests run as root).
struct FailingWrites {
  rlimit old{};
  FailingWrites() {
    std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    tiny.rlim_cur = 1;
    setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FailingWrites() { setrlimit(RLIMIT_FSIZE, &old); }
  FailingWrites(const FailingWrites&) = delete;
  FailingWrites& operator=(const FailingWrites&) = delete;
};

}  // namespace tolvo::pair::testing
