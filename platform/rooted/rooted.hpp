#pragma once
// Opening names only beneath a folder: never outside it through "..", an absolute name or a
// symbolic link, and never through the kernel's magic links; links that stay inside are
// followed. The kernel's own resolution where it has one, else a walk element by element.
#include <sys/types.h>

#include <string_view>

namespace tolvo::platform::rooted {

// Opens rel (relative, "" or "." for the folder itself) beneath the folder dirfd with flags
// (O_CLOEXEC is added; O_NOFOLLOW refuses a link as the last element). A descriptor, or
// -errno: EXDEV for a name that would leave the folder, ELOOP for too many links.
int open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

// The walk alone, as systems without the kernel's resolution run it.
int open_beneath_walk(int dirfd, std::string_view rel, int flags, mode_t mode = 0);

}  // namespace tolvo::platform::rooted
