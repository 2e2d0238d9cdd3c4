#pragma once
// Opening names only beneath a folder: never outside it through "..", an absolute name or a
// symbolic link, and never through the kernel's magic links; links that stay inside are
// followed. The kernel's own resolution where it has one, else a walk element by element.
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo::platform::rooted {

// Opens rel (relative, "" or "." for the folder itself) beneath the folder dirfd with flags
// (O_CLOEXEC is added; O_NOFOLLOW refuses a link as the last element). A descriptor, or
// -errno: EXDEV for a name that would leave the folder, ELOOP for too many links.
int open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// The walk alone, as systems without the kernel's resolution run it.
int open_beneath_walk(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// What replace did: the step that failed ("create", "write", "chmod", "fsync", "close",
// "rename", or "ready" when ready() called the rename off) with the system's error number;
// true when the file was replaced.
struct Replaced {
  std::string_view failed{};
  int err = 0;
  explicit operator bool() const { return failed.empty(); }
};

// Replaces name in the folder dirfd by a file holding data, in one rename, so that no reader
// sees a part-written file and a failure leaves the old one whole. The data goes to tmp first,
// made beside it (O_EXCL, never through a link) with mode, then given mode exactly, so neither
// the umask narrows it nor others can read it while written; without mode it is 0644 under the
// umask. Then it is flushed to stable storage and closed, and ready (when given) may still call
// the rename off. tmp never stays behind after a failure.
Replaced replace(int dirfd, const std::string& name, const std::string& tmp, std::string_view data,
                 std::optional<mode_t> mode, const std::function<bool()>& ready = {});

}  // namespace tolvo::platform::rooted
