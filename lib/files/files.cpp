#include "lib/files/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/crypto/crypto.hpp"

namespace tolvo::files {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

Error op_error(std::string_view op, const fs::path& path, int e) {
  return Error(fmt::format("files: {} {}: {}", op, path.string(), errno_text(e)));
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
    int r;
    while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held, named;
    if (r != 0 || ::fstat(fd, &held) != 0) {
      int e = errno;
      ::close(fd);
      return -e;
    }
    bool current = ::lstat(tmp.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino;
    if (current && !S_ISREG(held.st_mode)) {
      ::close(fd);
      if (::unlink(tmp.c_str()) != 0) return -errno;
      continue;
    }
    if (!current) {
      ::close(fd);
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

Status write_via(const fs::path& path, const fs::path& tmp, std::string_view data, fs::perms mode,
                 bool fixed) {
  if (has_nul(path)) return fail(op_error("write", path, EINVAL));
  fs::path parent = parent_of(path);
  if (auto st = make_dirs(parent); !st) return st;
  int fd = fixed ? open_shared_tmp(tmp, mode)
                 : ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, to_mode(mode));
  if (fd < 0) return fail(op_error("write", path, fixed ? -fd : errno));
  int e = 0;
  bool ok = write_all(fd, data, e);
  if (ok && ::fsync(fd) != 0) ok = false, e = errno;
  if (ok && ::fchmod(fd, to_mode(mode)) != 0) ok = false, e = errno;
  if (fixed) {
    // The shared name is renamed (or removed) while its lock is still held.
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, e = errno;
    if (!ok) ::unlink(tmp.c_str());
    ::close(fd);
  } else {
    if (::close(fd) != 0 && ok) ok = false, e = errno;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false, e = errno;
    if (!ok) ::unlink(tmp.c_str());
  }
  if (!ok) return fail(op_error("write", path, e));
  if (int de = sync_dir(parent); de != 0) return fail(op_error("write", path, de));
  return {};
}

}  // namespace

Status write_atomic(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path tmp = path;
  tmp += ".tmp-" + crypto::hex_encode(crypto::random_bytes(8));
  return write_via(path, tmp, data, mode, false);
}

Status write_atomic_fixed_tmp(const fs::path& path, std::string_view data, fs::perms mode) {
  fs::path tmp = path;
  tmp += ".tmp";
  return write_via(path, tmp, data, mode, true);
}

Result<std::string> read(const fs::path& path) {
  if (has_nul(path)) return fail(op_error("read", path, EINVAL));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return fail_wrap(fmt::format("files: read {}", path.string()), ErrNotExist);
    return fail(op_error("read", path, e));
  }
  std::string out;
  char buf[65536];
  for (;;) {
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
  return out;
}

Result<std::optional<std::string>> read_if_exists(const fs::path& path) {
  auto r = read(path);
  if (r) return std::optional<std::string>(std::move(*r));
  if (r.error().is(ErrNotExist)) return std::optional<std::string>();
  return fail(r.error());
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
    if (auto s = make_dirs(parent, mode); !s) return s;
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
  if (auto s = make_dirs(parent_of(lock_path)); !s) return fail(s.error());
  // Never follow a link planted at the lock's name.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(op_error("lock", lock_path, errno));
  return fd;
}

}  // namespace

Result<Lock> Lock::acquire(const fs::path& target) {
  fs::path lock_path;
  auto fd = open_lock(target, lock_path);
  if (!fd) return fail(fd.error());
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(*fd);
    return fail(op_error("lock", lock_path, e));
  }
  return Lock(*fd);
}

Result<std::optional<Lock>> Lock::try_acquire(const fs::path& target) {
  fs::path lock_path;
  auto fd = open_lock(target, lock_path);
  if (!fd) return fail(fd.error());
  while (::flock(*fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(*fd);
    if (e == EWOULDBLOCK) return std::optional<Lock>();
    return fail(op_error("lock", lock_path, e));
  }
  return std::optional<Lock>(Lock(*fd));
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
