#include "internal/pair/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

namespace tolvo::pair::detail {

namespace {

// Writers replace the files through a temporary and a rename; an edit in place ends with a close.
// Appends to other files of the folder (the request log) raise nothing.
constexpr uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                           IN_MOVE_SELF | IN_ONLYDIR;

bool is_link(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::start(const std::filesystem::path& dir, std::vector<std::string> names) {
  for (const std::string& n : names) {
    if (is_link(dir / n)) return nullptr;
  }
  std::unique_ptr<FolderWatch> w(new FolderWatch());
  w->dir_ = dir;
  w->names_ = std::move(names);
  w->inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (w->inotify_ < 0) return nullptr;
  if (::inotify_add_watch(w->inotify_, dir.c_str(), kMask) < 0) return nullptr;
  w->wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (w->wake_ < 0) return nullptr;
  w->thread_.start("pair-folder-watch", [p = w.get()] { p->run(); });
  return w;
}

FolderWatch::~FolderWatch() {
  if (thread_.running() > 0) {
    uint64_t one = 1;
    std::ignore = ::write(wake_, &one, sizeof one);
  }
  thread_.join();
  if (wake_ >= 0) ::close(wake_);
  if (inotify_ >= 0) ::close(inotify_);
}

bool FolderWatch::watched(const char* name) const {
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

std::optional<uint64_t> FolderWatch::count() const {
  if (lost_.load()) return std::nullopt;
  // Events the thread has not read yet: the change may already be on disk.
  pollfd p{inotify_, POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) return std::nullopt;
  // Read but not counted yet.
  if (reading_.load()) return std::nullopt;
  return count_.load();
}

void FolderWatch::run() {
  alignas(inotify_event) char buf[8192];
  pollfd fds[2] = {{inotify_, POLLIN, 0}, {wake_, POLLIN, 0}};
  while (!lost_.load()) {
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      lost_.store(true);
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) {
      if (fds[0].revents != 0) lost_.store(true);
      continue;
    }
    // Set before the events leave the queue, so count() never sees neither.
    reading_.store(true);
    bool changed = false;
    for (;;) {
      ssize_t n = ::read(inotify_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) lost_.store(true);
        break;
      }
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        at += sizeof(inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          // Events were lost: one full check finds whatever they told.
          changed = true;
        } else if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
          lost_.store(true);
        } else if (ev->len > 0 && watched(ev->name)) {
          changed = true;
          if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) && is_link(dir_ / ev->name)) lost_.store(true);
        }
      }
    }
    if (changed) count_.fetch_add(1);
    reading_.store(false);
  }
}

}  // namespace tolvo::pair::detail
