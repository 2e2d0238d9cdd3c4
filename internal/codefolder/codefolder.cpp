#include "internal/codefolder/codefolder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/time.hpp"
#include "lib/crypto/crypto.hpp"
#include "platform/rooted/rooted.hpp"

namespace tolvo::codefolder {

namespace {

constexpr std::string_view kSaveSuffix = ".tolvo-save";
constexpr std::string_view kBase32 = "abcdefghijklmnopqrstuvwxyz234567";

std::optional<std::string> resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string save_name() {
  std::string raw = crypto::random_bytes(12), out = ".";
  for (unsigned char c : raw) out.push_back(kBase32[c % 32]);
  return out + std::string(kSaveSuffix);
}

// Lower case by the same simple mapping the search uses, then bytes.
std::string lower_name(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char32_t c = str::next_char(s, i);
    str::append_utf8(out, folders::simple_lower(c));
  }
  return out;
}

}  // namespace

bool save_temporary(std::string_view name) {
  if (name.size() != 1 + 12 + kSaveSuffix.size() || name[0] != '.' || !name.ends_with(kSaveSuffix)) return false;
  return std::all_of(name.begin() + 1, name.begin() + 13, [](char c) { return kBase32.find(c) != std::string_view::npos; });
}

nlohmann::ordered_json to_json(const Entry& e) {
  nlohmann::ordered_json j{{"name", e.name}, {"path", e.path}, {"type", e.type}};
  if (e.link) j["link"] = true;
  if (e.size) j["size"] = *e.size;
  if (!e.modified.empty()) j["modified"] = e.modified;
  if (!e.kind.empty()) j["kind"] = e.kind;
  if (!e.status.empty()) j["status"] = e.status;
  if (e.changed) j["changed"] = true;
  if (e.guarded) j["guarded"] = true;
  return j;
}

bool code_path(std::string_view p, bool dir) {
  if (dir && p.empty()) return true;
  if (!folders::review_path(p)) return false;
  if (p.find('\\') != std::string_view::npos) return false;
  if (folders::git_internal(p)) return false;
  return dir ? !folders::secret_dir(p) : !folders::hidden_path(p);
}

Result<Folder> Folder::open(const folders::Places& places, const std::string& dir) {
  auto path = resolved(dir);
  if (!path) return fail(errno_error("resolve", dir, errno));
  // The folder itself is opened plainly: it is the root every later name is resolved beneath.
  int fd = ::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(errno_error("open", *path, errno));
  Folder f;
  f.root_ = fdpath::File(fd, *path);
  f.real_ = fdpath::path(f.root_).value_or(*path);
  for (const auto& a : folders::agent_dirs(places, f.real_)) f.agents_.push_back(folders::fold_name(a));
  return f;
}

Result<int> Folder::open_at(std::string_view rel, int flags, mode_t mode) const {
  int fd = platform::rooted::open_beneath(root_.fd(), rel, flags, mode);
  if (fd < 0) return fail(errno_error("open", join(real_, rel), -fd));
  return fd;
}

bool Folder::hidden(std::string_view rel, bool dir) const {
  if (rel.empty()) return false;
  if (folders::git_internal(rel)) return true;
  if (dir ? folders::secret_dir(rel) : folders::hidden_path(rel)) return true;
  if (agents_.empty()) return false;
  std::string full = folders::fold_name(folders::clean(join(real_, rel)));
  for (const auto& a : agents_) {
    if (full == a || full.starts_with(a + "/")) return true;
  }
  return false;
}

std::optional<std::string> Folder::where_opened(const fdpath::File& f) const {
  auto p = fdpath::path(f);
  if (!p) {
    auto r = resolved(f.name());
    struct stat a {}, b {};
    if (!r || ::fstat(f.fd(), &a) != 0 || ::stat(r->c_str(), &b) != 0 || !same_file(a, b)) return std::nullopt;
    p = r;
  }
  if (*p == real_) return std::string();
  return folders::rel_under(real_, *p);
}

bool Folder::guarded(std::string_view rel, const fdpath::File& f) const {
  if (folders::guarded_path(rel)) return true;
  auto at = where_opened(f);
  return !at || folders::guarded_path(*at);
}

bool Folder::guarded_at(std::string_view rel) const {
  if (folders::guarded_path(rel)) return true;
  auto f = open_file(rel);
  return f && guarded(rel, f->file);
}

Result<OpenedFile> Folder::open_file(std::string_view rel) const {
  int fd = TRY(open_at(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  OpenedFile o{fdpath::File(fd, join(real_, rel)), {}};
  if (::fstat(fd, &o.info) != 0) return fail(errno_error("stat", o.file.name(), errno));
  if (S_ISDIR(o.info.st_mode)) return fail(ErrNotFile);
  if (!S_ISREG(o.info.st_mode)) return fail(errno_error("open", o.file.name(), ENOENT));
  auto at = where_opened(o.file);
  if (!at || at->empty() || hidden(*at, false)) return fail(ErrHidden);
  return o;
}

Result<OpenedDir> Folder::open_dir(std::string_view rel) const {
  auto fd = open_at(rel.empty() ? "." : rel, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) {
    const auto* e = fd.error().detail<Errno>();
    if (e && e->code == ENOTDIR) return fail(ErrNotDir);
    return fail(fd.error());
  }
  OpenedDir o{fdpath::File(*fd, join(real_, rel)), {}};
  auto at = where_opened(o.dir);
  if (!at || hidden(*at, true)) return fail(ErrHidden);
  o.real = *at;
  return o;
}

std::optional<LinkTarget> Folder::link_target(std::string_view rel) const {
  auto fd = open_at(rel, O_PATH);
  if (!fd) return std::nullopt;
  fdpath::File f(*fd, join(real_, rel));
  LinkTarget t;
  if (::fstat(f.fd(), &t.info) != 0) return std::nullopt;
  auto r = resolved(join(real_, rel));
  if (!r) return std::nullopt;
  auto under = folders::rel_under(real_, *r);
  if (!under || hidden(*under, S_ISDIR(t.info.st_mode))) return std::nullopt;
  t.real = *under;
  return t;
}

std::optional<Entry> Folder::entry(std::string_view rel, std::string_view real, const std::string& name,
                                   unsigned char d_type) const {
  Entry e;
  e.name = name;
  e.path = join(rel, name);
  e.real = join(real, name);
  bool dir = d_type == DT_DIR;
  std::string place = e.real;
  if (d_type == DT_LNK) {
    auto t = link_target(e.path);
    if (!t || !(S_ISDIR(t->info.st_mode) || S_ISREG(t->info.st_mode))) return std::nullopt;
    dir = S_ISDIR(t->info.st_mode);
    e.link = true;
    e.info = t->info;
    place = t->real;
  } else if (d_type != DT_DIR && d_type != DT_REG) {
    return std::nullopt;
  }
  if (hidden(e.path, dir) || hidden(e.real, dir)) return std::nullopt;
  e.type = dir ? "dir" : "file";
  if (!dir) e.guarded = folders::guarded_path(e.path) || folders::guarded_path(place);
  return e;
}

Result<Listing> Folder::list(std::string_view rel) const {
  OpenedDir d = TRY(open_dir(rel));
  // fdopendir takes the descriptor: give it a copy so the File still closes its own.
  int dup = ::fcntl(d.dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(errno_error("dup", d.dir.name(), errno));
  DIR* dir = ::fdopendir(dup);
  if (!dir) {
    ::close(dup);
    return fail(errno_error("opendir", d.dir.name(), errno));
  }
  // A copy shares the reading position: start from the first entry whatever read it before.
  ::rewinddir(dir);
  struct Raw {
    std::string name;
    unsigned char type;
  };
  std::vector<Raw> raw;
  Listing out;
  out.real = d.real;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* de = ::readdir(dir);
    if (!de) {
      err = errno;
      break;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    if (raw.size() == kTreeReadCap) {
      out.cut = true;
      break;
    }
    unsigned char t = de->d_type;
    if (t == DT_UNKNOWN) {
      struct stat s {};
      if (::fstatat(d.dir.fd(), de->d_name, &s, AT_SYMLINK_NOFOLLOW) == 0) {
        t = S_ISDIR(s.st_mode) ? DT_DIR : S_ISREG(s.st_mode) ? DT_REG : S_ISLNK(s.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    raw.push_back({std::string(n), t});
  }
  ::closedir(dir);
  if (raw.empty() && err != 0) return fail(errno_error("readdir", d.dir.name(), err));
  for (const auto& r : raw) {
    if (auto e = entry(rel, d.real, r.name, r.type)) out.entries.push_back(std::move(*e));
  }
  std::sort(out.entries.begin(), out.entries.end(), [](const Entry& a, const Entry& b) {
    if ((a.type == "dir") != (b.type == "dir")) return a.type == "dir";
    std::string la = lower_name(a.name), lb = lower_name(b.name);
    if (la != lb) return la < lb;
    return a.name < b.name;
  });
  if (out.entries.size() > kTreeCap) {
    out.entries.resize(kTreeCap);
    out.cut = true;
  }
  for (auto& e : out.entries) {
    struct stat s {};
    if (e.info) {
      s = *e.info;
    } else if (::fstatat(d.dir.fd(), e.name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    e.modified = timefmt::rfc3339_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(s.st_mtim.tv_sec)));
    if (e.type == "file") {
      e.size = static_cast<int64_t>(s.st_size);
      e.kind = folders::file_kind(e.name);
    }
  }
  return out;
}

Status Folder::root_here(int dirfd) const {
  int fd = platform::rooted::open_beneath(dirfd, ".", O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(errno_error("open", real_, -fd));
  fdpath::File f(fd, real_);
  auto at = where_opened(f);
  if (!at || hidden(*at, true)) return fail(ErrHidden);
  return {};
}

Status unchanged(int dirfd, const std::string& name, const struct stat& was) {
  struct stat now {};
  if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return fail(errno_error("stat", name, errno));
  if (!S_ISREG(now.st_mode) || !same_file(now, was) || now.st_size != was.st_size ||
      now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec) {
    return fail(ErrChanged);
  }
  return {};
}

Status Folder::replace(std::string_view rel, const struct stat& was, std::string_view data) const {
  size_t slash = rel.rfind('/');
  std::string parent = slash == std::string_view::npos ? "." : std::string(rel.substr(0, slash));
  std::string base(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  int dfd = TRY(open_at(parent, O_RDONLY | O_DIRECTORY));
  fdpath::File d(dfd, join(real_, parent));
  TRY_STATUS(root_here(d.fd()));
  const std::string tmp = save_name();
  Status ready;
  auto r = platform::rooted::replace(d.fd(), base, tmp, data, mode_t(was.st_mode & 0777), [&] {
    ready = unchanged(d.fd(), base, was);
    return bool(ready);
  });
  if (r.failed == "ready") return ready;
  if (!r) return fail(errno_error(r.failed, join(d.name(), r.failed == "rename" ? base : tmp), r.err));
  return {};
}

}  // namespace tolvo::codefolder
