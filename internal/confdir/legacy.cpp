// Moving the data folder from its older default place, and rewriting the old path that
// stored files still carry.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/confdir/confdir.hpp"
#include "lib/base/errno.hpp"
#include "lib/files/files.hpp"

namespace tolvo::confdir {

namespace {

constexpr std::string_view kMarker = ".moved-from";


// mkdir -p with the given mode for the folders it makes.
Status make_all(const std::string& path, mode_t mode) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(errno_error("mkdir", path, ENOTDIR));
  }
  std::string up = parent(path);
  if (up != path) {
    TRY_STATUS(make_all(up, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_error("mkdir", path, errno));
  return {};
}

std::optional<std::string> real_path(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string replace_all(std::string_view in, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = in.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(in.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(in.substr(pos));
  return out;
}

// The regular names in folder that end in suffix, sorted, as the shell's "*suffix" would
// list them (hidden names included).
std::vector<std::string> matching(const std::string& folder, std::string_view suffix) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name.ends_with(suffix)) out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  for (auto& n : out) n = folder + "/" + n;
  return out;
}

Status rewrite_file(const std::string& file, const std::string& from, const std::string& to) {
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return fail(errno_error("lstat", file, errno));
  if (!S_ISREG(st.st_mode)) return {};
  std::string data = TRY(files::read(file));

  std::string next = replace_all(data, from + "/", to + "/");
  next = replace_all(next, from + "\"", to + "\"");
  if (next == data) return {};

  // The file keeps its own permission bits.
  return files::write_atomic(file, next, files::fs::perms(st.st_mode & 0777));
}

// Rewrites the old path in the moved folder's files once; the marker says it is done.
Status rewrite(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  auto a = real_path(from), b = real_path(to);
  if (!a || !b || *a != *b) return {};
  std::string marker = to + "/" + std::string(kMarker);
  if (::lstat(marker.c_str(), &st) == 0) return {};

  std::vector<std::string> list = matching(to, ".json");
  for (auto& f : matching(to + "/acp", ".json")) list.push_back(f);
  for (auto& f : matching(to + "/acp", ".jsonl")) list.push_back(f);

  std::string failures;
  for (const auto& f : list) {
    if (auto s = rewrite_file(f, from, to); !s) {
      if (!failures.empty()) failures += "\n";
      failures += s.error().message();
    }
  }
  if (!failures.empty()) return fail(failures);
  return files::write_atomic(marker, from + "\n", files::fs::perms(0600));
}

}  // namespace

Move::Outcome Move::run() const {
  if (from.empty() || to.empty()) return {};
  const std::string f = clean(from), t = clean(to);
  if (f == t) return {};

  struct stat st{};
  if (::lstat(f.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return {false, errno_error("lstat", f, errno)};
  }
  if (!S_ISDIR(st.st_mode)) {
    // Most often the link an earlier move left behind.
    auto r = rewrite(f, t);
    return {false, r ? std::nullopt : std::optional<Error>(r.error())};
  }
  if (::lstat(t.c_str(), &st) == 0) return {false, ErrBothThere};
  if (errno != ENOENT) return {false, errno_error("lstat", t, errno)};

  if (auto m = make_all(parent(t), 0755); !m) return {false, m.error()};
  if (::rename(f.c_str(), t.c_str()) != 0)
    return {false, errno_error("rename", f + " " + t, errno)};
  int rc;
  do {
    rc = ::symlink(t.c_str(), f.c_str());
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return {true, errno_error("symlink", t + " " + f, errno)};
  auto r = rewrite(f, t);
  return {true, r ? std::nullopt : std::optional<Error>(r.error())};
}

}  // namespace tolvo::confdir
