#include "internal/accounts/private.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/accounts/accounts.hpp"
#include "internal/accounts/text.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/time.hpp"
#include "lib/log/log.hpp"

namespace tolvo::accounts {

namespace {

const Error kNotLoginFile = Error("accounts: not a login file");

Error sys_error(std::string_view op, const fs::path& path, int e) {
  return errno_error(fmt::format("accounts: {}", op), path.filename().string(), e);
}

}  // namespace

Result<files::Lock> lock_file(const fs::path& path) {
  auto lock = TRY(files::Lock::acquire_within(path, kLockWait, kLockPoll));
  if (!lock) return fail(ErrBusy);
  return std::move(*lock);
}

Result<std::optional<files::Lock>> try_lock(const fs::path& path) { return files::Lock::try_acquire(path); }

Status write_private(const fs::path& path, std::string_view data) {
  return files::write_atomic(path, data, fs::perms(0600));
}

Result<std::string> read_login_file(const fs::path& path) {
  struct stat named;
  if (::lstat(path.c_str(), &named) != 0) {
    int e = errno;
    if (e == ENOENT) return fail_wrap("accounts: read login file", files::ErrNotExist);
    return fail(sys_error("read", path, e));
  }
  if (!S_ISREG(named.st_mode)) return fail(kNotLoginFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(sys_error("open", path, errno));
  struct stat held;
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_dev != named.st_dev ||
      held.st_ino != named.st_ino || held.st_size > static_cast<off_t>(kLoginFileMax)) {
    ::close(fd);
    return fail(kNotLoginFile);
  }
  std::string out(kLoginFileMax + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      text::wipe(out);
      return fail(kNotLoginFile);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got == 0 || got > kLoginFileMax) {
    text::wipe(out);
    return fail(kNotLoginFile);
  }
  out.resize(got);
  return out;
}

std::pair<std::string, bool> clean_secret(std::string_view received) {
  std::string_view t = text::trim_space(received);
  bool ok = !t.empty() && t.size() <= kSecretMax && text::no_control(t);
  return {std::string(t), ok};
}

Status set_aside_damaged(const fs::path& path) {
  auto aside = files::set_aside_damaged(path, *log::default_logger(), "accounts");
  if (!aside && !aside.error().is(files::ErrNotExist)) return fail(aside.error());
  return {};
}

}  // namespace tolvo::accounts
