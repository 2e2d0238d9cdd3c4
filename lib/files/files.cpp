#include "lib/files/files.hpp"

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"

namespace tolvo::files {

namespace {

Error op_error(std::string_view op, const fs::path& path, int e) {
  return errno_error(fmt::format("files: {}", op), path.string(), e);
}

mode_t to_mode(fs::perms p) { return static_cast<mode_t>(p) & 07777; }

// A path with a NUL byte (say from a decoded "%00" in a request) would be cut short at it by
// the system calls, naming another file than the one the caller checked.
bool has_nul(const fs::path& p) { return p.native().find('\0') != std::string::npos; }

bool write_all(int fd, std::string_view data, int& err) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

// Some file systems cannot sync a folder; that is no reason to fail a write already in place.
int sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int e = 0;
  if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) e = errno;
  ::close(fd);
  return e;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Locks fd (flock, waiting) and tells whether name still leads to the file it holds (held):
// 1 when it does, 0 when it does not (fd closed), -errno on failure (fd closed).
int lock_named(int fd, const fs::path& name, struct stat& held) {
  int r;
  while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  struct stat named;
  if (r != 0 || ::fstat(fd, &held) != 0) {
    int e = errno;
    ::close(fd);
    return -e;
  }
  if (::lstat(name.c_str(), &named) == 0 && same_file(held, named)) return 1;
  ::close(fd);
  return 0;
}

// Opens the ".tmp" name that every writer of a file shares, empty and locked (flock) for this
// writer until it has renamed it; -errno on failure. A waiting writer may find that the file
// it opened was renamed over the target meanwhile, and opens again; a leftover of a crash is
// reused, and anything but a plain file there is removed first.
int open_shared_tmp(const fs::path& tmp, fs::perms mode) {
  for (;;) {
    int fd = ::open(tmp.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, to_mode(mode));
    if (fd < 0) {
      // A link, a pipe, or a read-only leftover (a file written with mode 0400 whose writer died).
      if ((errno == ELOOP || errno == ENXIO || errno == EACCES) && ::unlink(tmp.c_str()) == 0) continue;
      return -errno;
    }
    struct stat held;
    int current = lock_named(fd, tmp, held);
    if (current < 0) return current;
    if (current == 0) continue;
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      if (::unlink(tmp.c_str()) != 0) return -errno;
      continue;
    }
    if (::fcntl(fd, F_SETFL, 0) != 0 || ::ftruncate(fd, 0) != 0) {
      int e = errno;
      ::close(fd);
      return -e;
    }
    return fd;
  }
}

fs::path parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

constexpr std::string_view kTmpMark = ".tmp-";
constexpr size_t kTmpHexLen = 16;  // 8 random bytes

fs::path random_tmp(const fs::path& path) {
  fs::path tmp = path;
  tmp += std::string(kTmpMark) + crypto::hex_encode(crypto::random_bytes(kTmpHexLen / 2));
  return tmp;
}

// Makes a fresh random temporary beside path and locks it (flock) for as long as this writer
// has it: sweep_temporaries takes only unlocked ones. A sweep may remove the name between the
// open and the lock; then the name no longer leads to the file held, and a new name is made.
int open_random_tmp(const fs::path& path, fs::perms mode, fs::path& tmp) {
  for (int attempt = 0;; ++attempt) {
    tmp = random_tmp(path);
    int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, to_mode(mode));
    if (fd < 0) return -errno;
    struct stat held;
    int current = lock_named(fd, tmp, held);
    if (current < 0) {
      ::unlink(tmp.c_str());
      return current;
    }
    if (current == 1) return fd;
    if (attempt == 8) return -EAGAIN;
  }
}

enum class Place { Replace, New };

// Puts the synced temporary at path: by rename, or for Place::New by a hard link, which fails
// when path exists, so a file another writer put there first stays. Where hard links are not
// to be had, the rename stands in. 0, EEXIST or the error number.
int place(const fs::path& tmp, const fs::path& path, Place how) {
  if (how == Place::New) {
    int r;
    while ((r = ::link(tmp.c_str(), path.c_str())) != 0 && errno == EINTR) {
    }
    if (r == 0) {
      ::unlink(tmp.c_str());
      return 0;
    }
    if (errno == EEXIST) return EEXIST;
  }
  return ::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : errno;
}

Status write_via(const fs::path& path, std::string_view data, fs::perms mode, bool fixed,
                 Place how = Place::Replace) {
  if (has_nul(path)) return fail(op_error("write", path, EINVAL));
  fs::path parent = parent_of(path);
  TRY_STATUS(make_dirs(parent));
  fs::path tmp = path;
  int fd;
  if (fixed) {
    tmp += ".tmp";
    fd = open_shared_tmp(tmp, mode);
  } else {
    fd = open_random_tmp(path, mode, tmp);
  }
  if (fd < 0) return fail(op_error("write", path, -fd));
  int e = 0;
  bool ok = write_all(fd, data, e);
  if (ok && ::fsync(fd) != 0) ok = false, e = errno;
  if (ok && ::fchmod(fd, to_mode(mode)) != 0) ok = false, e = errno;
  // The temporary is placed (or removed) while its lock is still held.
  if (ok && (e = place(tmp, path, how)) != 0) ok = false;
  if (!ok) ::unlink(tmp.c_str());
  if (::close(fd) != 0 && ok) ok = false, e = errno;
  if (e == EEXIST && how == Place::New) return fail(Error::wrap(fmt::format("files: write {}", path.string()), ErrExist));
  if (!ok) return fail(op_error("write", path, e));
  if (int de = sync_dir(parent); de != 0) return fail(op_error("write", path, de));
  return {};
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view data, fs::perms mode) {
  return write_via(path, data, mode, false);
}

Status write_atomic_fixed_tmp(const fs::path& path, std::string_view data, fs::perms mode) {
  return write_via(path, data, mode, true);
}

Status write_new(const fs::path& path, std::string_view data, fs::perms mode) {
  return write_via(path, data, mode, false, Place::New);
}

namespace {

std::string stamp_text(Stamp stamp) {
  auto now = std::chrono::system_clock::now();
  if (stamp == Stamp::Rfc3339) return timefmt::rfc3339(now);
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(now);
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  return fmt::format("{:%Y%m%dT%H%M%S}.{:06d}Z", secs, (micros - secs).count());
}

}  // namespace

Result<fs::path> set_aside_damaged(const fs::path& path, log::Logger& log, std::string_view pkg, Stamp stamp) {
  if (has_nul(path)) return fail(op_error("set aside", path, EINVAL));
  fs::path aside = path;
  aside += ".damaged-" + stamp_text(stamp);
  // A link, then the old name removed, rather than a rename: an earlier copy of the same name
  // stays. Where the file system has no hard links, a rename does it.
  for (int n = 2;; ++n) {
    if (::link(path.c_str(), aside.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) return fail(op_error("set aside", path, errno));
      break;
    }
    int e = errno;
    if (e == ENOENT) return fail_wrap(fmt::format("files: set aside {}", path.string()), ErrNotExist);
    if (e == EEXIST && n <= 99) {
      aside = path;
      aside += ".damaged-" + stamp_text(stamp) + "-" + std::to_string(n);
      continue;
    }
    if (e == EEXIST || ::rename(path.c_str(), aside.c_str()) != 0) return fail(op_error("set aside", path, e));
    break;
  }
  if (::chmod(aside.c_str(), 0600) != 0) return fail(op_error("set aside", aside, errno));
  log.warn(pkg, {{"result", "damaged file set aside"}, {"file", path.string()}, {"kept", aside.string()}});
  return aside;
}

Found open_stored(const fs::path& path, log::Logger& log, std::string_view pkg,
                  const std::function<bool(const std::string&)>& use) {
  auto got = read_stored(path);
  if (got && !*got) return Found::Missing;
  if (!got && !got.error().is(ErrTooLarge)) return Found::Unreadable;
  if (got && use(**got)) return Found::Usable;
  // Kept for whoever looks into it, never written over by the next change. A copy that failed
  // leaves the file where it is, and the store starts without it all the same.
  std::ignore = set_aside_damaged(path, log, pkg);
  return Found::Damaged;
}

bool is_temporary_name(std::string_view name) {
  auto mark = name.rfind(kTmpMark);
  if (mark == std::string_view::npos || mark == 0) return false;
  std::string_view hex = name.substr(mark + kTmpMark.size());
  if (hex.size() != kTmpHexLen) return false;
  for (char c : hex)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<size_t> sweep_temporaries(const fs::path& dir) {
  if (has_nul(dir)) return fail(op_error("sweep", dir, EINVAL));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return size_t(0);
    return fail(op_error("sweep", dir, ec.value()));
  }
  size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path p = it->path();
    if (!is_temporary_name(p.filename().native())) continue;
    struct stat named;
    if (::lstat(p.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) continue;
    int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // A live writer holds its temporary's lock until it has renamed it; the name is checked
    // again under the lock, since a writer that just finished may have renamed it away.
    struct stat held, again;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && same_file(held, named) &&
        ::lstat(p.c_str(), &again) == 0 && same_file(held, again) && ::unlink(p.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  if (ec) return fail(op_error("sweep", dir, ec.value()));
  return removed;
}

namespace {

constexpr uintmax_t kNoBound = ~uintmax_t(0);

Result<std::string> read_upto(const fs::path& path, uintmax_t most) {
  if (has_nul(path)) return fail(op_error("read", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return fail_wrap(fmt::format("files: read {}", path.string()), ErrNotExist);
    return fail(op_error("read", path, e));
  }
  auto too_large = [&] {
    ::close(fd);
    return fail_wrap(fmt::format("files: read {}", path.string()), ErrTooLarge);
  };
  struct stat st {};
  if (most != kNoBound && ::fstat(fd, &st) == 0 && uintmax_t(st.st_size) > most) return too_large();
  std::string out;
  char buf[65536];
  for (;;) {
    // It may grow while read.
    if (out.size() > most) return too_large();
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(op_error("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > most) return fail_wrap(fmt::format("files: read {}", path.string()), ErrTooLarge);
  return out;
}

Result<std::optional<std::string>> read_if_exists_upto(const fs::path& path, uintmax_t most) {
  auto r = read_upto(path, most);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().is(ErrNotExist)) return std::optional<std::string>();
  return fail(r.error());
}

}  // namespace

Result<std::string> read(const fs::path& path) { return read_upto(path, kNoBound); }

Result<std::optional<std::string>> read_if_exists(const fs::path& path) { return read_if_exists_upto(path, kNoBound); }

Result<std::optional<std::string>> read_stored(const fs::path& path, uintmax_t most) {
  return read_if_exists_upto(path, most);
}

std::string folder_state(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return errno == ENOENT ? "missing" : "refused";
  // An empty folder reads as its end at once: it can still be listed.
  errno = 0;
  bool read = ::readdir(d) != nullptr || errno == 0;
  int err = errno;
  ::closedir(d);
  if (read) return "allowed";
  return err == ENOENT ? "missing" : "refused";
}

Status make_dirs(const fs::path& path, fs::perms mode) {
  if (path.empty()) return {};
  if (has_nul(path)) return fail(op_error("mkdir", path, EINVAL));
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(op_error("mkdir", path, ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    TRY_STATUS(make_dirs(parent, mode));
  }
  if (::mkdir(path.c_str(), to_mode(mode)) != 0) {
    if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(op_error("mkdir", path, errno));
  }
  // The umask may have taken bits the caller asked for.
  ::chmod(path.c_str(), to_mode(mode));
  return {};
}

namespace {

Result<int> open_lock(const fs::path& target, fs::path& lock_path) {
  lock_path = target;
  lock_path += ".lock";
  if (has_nul(lock_path)) return fail(op_error("lock", lock_path, EINVAL));
  TRY_STATUS(make_dirs(parent_of(lock_path)));
  // Never follow a link planted at the lock's name.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    int e = errno;
    return fail(op_error("lock", lock_path, e));
  }
  return fd;
}

}  // namespace

Result<Lock> Lock::acquire(const fs::path& target) {
  fs::path lock_path;
  int fd = TRY(open_lock(target, lock_path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return fail(op_error("lock", lock_path, e));
  }
  return Lock(fd);
}

Result<std::optional<Lock>> Lock::try_acquire(const fs::path& target) {
  fs::path lock_path;
  int fd = TRY(open_lock(target, lock_path));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return std::optional<Lock>();
    return fail(op_error("lock", lock_path, e));
  }
  return std::optional<Lock>(Lock(fd));
}

Result<std::optional<Lock>> Lock::acquire_within(const fs::path& target, std::chrono::milliseconds wait,
                                                 std::chrono::milliseconds poll) {
  fs::path lock_path;
  int fd = TRY(open_lock(target, lock_path));
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e != EWOULDBLOCK && e != EINTR) {
      ::close(fd);
      return fail(op_error("lock", lock_path, e));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return std::optional<Lock>();
    }
    std::this_thread::sleep_for(poll);
  }
  return std::optional<Lock>(Lock(fd));
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() { release(); }

void Lock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

bool ChangeSum::changed(std::string_view content) const {
  return !sum_ || *sum_ != crypto::sha256_hex(content);
}

void ChangeSum::note(std::string_view content) { sum_ = crypto::sha256_hex(content); }

}  // namespace tolvo::files
