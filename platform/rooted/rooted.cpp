#include "platform/rooted/rooted.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <string>
#include <vector>

namespace tolvo::platform::rooted {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel allows

int retry_openat(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dirfd, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? -errno : fd;
}

void split(std::string_view p, std::deque<std::string>& out, bool front) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  if (front) {
    out.insert(out.begin(), parts.begin(), parts.end());
  } else {
    out.insert(out.end(), parts.begin(), parts.end());
  }
}

// The target of the link name in dirfd; empty on failure (errno set).
std::string read_link(int dirfd, const std::string& name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name.c_str(), buf.data(), buf.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

struct Stack {
  std::vector<int> fds;  // fds[0] is the caller's folder, never closed here
  ~Stack() {
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i]);
  }
  int top() const { return fds.back(); }
};

}  // namespace

int open_beneath_walk(int dirfd, std::string_view rel, int flags, mode_t mode) {
  std::deque<std::string> todo;
  if (!rel.empty() && rel.front() == '/') return -EXDEV;
  split(rel, todo, false);
  Stack st{{dirfd}};
  int links = 0;
  bool nofollow = (flags & O_NOFOLLOW) != 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      if (st.fds.size() == 1) return -EXDEV;
      ::close(st.fds.back());
      st.fds.pop_back();
      continue;
    }
    if (todo.empty()) {
      // The last element: opened as asked, a link never followed by the system.
      int fd = retry_openat(st.top(), name.c_str(), flags | O_NOFOLLOW, mode);
      if (nofollow) return fd;
      struct stat s {};
      if (fd >= 0) {
        // O_PATH opens a link itself rather than failing: follow it like any other.
        if (!(flags & O_PATH) || ::fstat(fd, &s) != 0 || !S_ISLNK(s.st_mode)) return fd;
        ::close(fd);
      } else {
        // O_CREAT | O_EXCL never goes through a link (EEXIST stays).
        bool link = (fd == -ELOOP || fd == -ENOTDIR) &&
                    ::fstatat(st.top(), name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(s.st_mode);
        if (!link) return fd;
      }
    } else {
      int fd = retry_openat(st.top(), name.c_str(), O_PATH | O_NOFOLLOW, 0);
      if (fd < 0) return fd;
      struct stat s {};
      if (::fstat(fd, &s) != 0) {
        int e = errno;
        ::close(fd);
        return -e;
      }
      if (S_ISDIR(s.st_mode)) {
        st.fds.push_back(fd);
        continue;
      }
      ::close(fd);
      if (!S_ISLNK(s.st_mode)) return -ENOTDIR;
    }
    if (++links > kMaxLinks) return -ELOOP;
    std::string target = read_link(st.top(), name);
    if (target.empty()) return -ENOENT;
    if (target.front() == '/') return -EXDEV;
    split(target, todo, true);
    if (todo.empty()) todo.push_back(".");
  }
  // The folder itself, or one reached through "..": reopen it as asked.
  return retry_openat(st.top(), ".", flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW), mode);
}

int open_beneath(int dirfd, std::string_view rel, int flags, mode_t mode) {
  static std::atomic<bool> missing{false};
  if (!missing.load(std::memory_order_relaxed)) {
    std::string name = rel.empty() ? std::string(".") : std::string(rel);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN: a rename raced the resolution; the kernel asks for another try.
    int tries = 0;
    do {
      fd = ::syscall(SYS_openat2, dirfd, name.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN) && ++tries < 64);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -errno;
    missing.store(true, std::memory_order_relaxed);
  }
  return open_beneath_walk(dirfd, rel, flags, mode);
}

Replaced replace(int dirfd, const std::string& name, const std::string& tmp, std::string_view data,
                 std::optional<mode_t> mode, const std::function<bool()>& ready) {
  int fd = retry_openat(dirfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode.value_or(0644));
  if (fd < 0) return {"create", -fd};
  Replaced r;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = {"write", errno};
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // After the write, which may clear set-id bits.
  if (r && mode && ::fchmod(fd, *mode) != 0) r = {"chmod", errno};
  if (r && ::fsync(fd) != 0) r = {"fsync", errno};
  if (::close(fd) != 0 && r) r = {"close", errno};
  if (r && ready && !ready()) r = {"ready", 0};
  if (r && ::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) r = {"rename", errno};
  if (!r) ::unlinkat(dirfd, tmp.c_str(), 0);
  return r;
}

}  // namespace tolvo::platform::rooted
