// Finding a file by a few letters of its name: candidates from git or a walk of the folder,
// scored by name before path, the best that still exist answered.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "internal/codefolder/codefolder.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"
#include "platform/rooted/rooted.hpp"

namespace tolvo::codefolder {

namespace {

constexpr int kFindStarts = 8;
constexpr int kRunMost = 299;
const char* const kFindSkip[] = {"node_modules", ".build", "deriveddata", "pods", ".venv",
                                 "venv",         "__pycache__", "target", ".next"};

std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) str::append_utf8(out, folders::simple_lower(str::next_char(s, i)));
  return out;
}

bool boundary(char c) { return c == '/' || c == '.' || c == '_' || c == '-' || c == ' '; }

std::optional<int> run_from(std::string_view s, std::string_view q, size_t start) {
  int score = 0;
  size_t at = start;
  std::optional<size_t> prev;
  for (char c : q) {
    size_t p = s.find(c, at);
    if (p == std::string_view::npos) return std::nullopt;
    if (prev && p == *prev + 1) score += 3;
    if (p == 0 || boundary(s[p - 1])) score += 2;
    prev = p;
    at = p + 1;
  }
  return score;
}

bool skipped_folder(const std::string& name) {
  std::string l = str::lower(name);
  if (l == ".git") return true;
  return std::any_of(std::begin(kFindSkip), std::end(kFindSkip), [&](const char* s) { return l == s; });
}

}  // namespace

nlohmann::ordered_json to_json(const FindHit& h) {
  nlohmann::ordered_json j{{"path", h.path}, {"kind", h.kind}};
  if (h.guarded) j["guarded"] = true;
  return j;
}

std::string find_needle(std::string_view q) {
  std::string out;
  for (size_t i = 0; i < q.size();) {
    char32_t c = str::next_char(q, i);
    if (!unicode::is_white_space(c)) str::append_utf8(out, folders::simple_lower(c));
  }
  return out;
}

std::optional<int> run_score(std::string_view s, std::string_view q) {
  if (q.empty()) return std::nullopt;
  std::optional<int> best;
  size_t from = 0;
  for (int n = 0; n < kFindStarts; ++n) {
    size_t start = s.find(q[0], from);
    if (start == std::string_view::npos) break;
    auto r = run_from(s, q, start);
    if (!r) break;  // no later start can match either
    best = std::max(best.value_or(0), *r);
    from = start + 1;
  }
  if (best) best = std::min(*best, kRunMost);
  return best;
}

std::optional<int> find_score(std::string_view path, std::string_view q) {
  std::string p = lower(path);
  std::string_view name = p;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string_view stem = name.substr(0, name.find('.'));
  if (name == q || stem == q) return 1000;
  if (name.starts_with(q)) return 900;
  if (name.find(q) != std::string_view::npos) return 800;
  if (auto n = run_score(name, q)) return 500 + *n;
  if (p.find(q) != std::string::npos) return 400;
  if (auto n = run_score(p, q)) return 100 + *n;
  return std::nullopt;
}

Candidates Folder::find_files(const Context& ctx, const review::Git& git) const {
  auto listed = git.list_files(ctx, real_, kFindListCap);
  if (listed) {
    Candidates c{std::move(listed->items), listed->cut};
    if (c.paths.size() > kFindFilesCap) {
      c.paths.resize(kFindFilesCap);
      c.cut = true;
    }
    return c;
  }
  if (ctx.done()) return {{}, true};
  return walk(ctx);
}

Folder::Walked Folder::each_file(const Context& ctx, const FileVisit& visit) const {
  Walked how = Walked::Whole;
  size_t files = 0;
  // dirfd is the open folder at rel; depth its number of path elements.
  std::function<void(int, const std::string&, size_t)> walk_in = [&](int dirfd, const std::string& rel, size_t depth) {
    int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return;
    DIR* d = ::fdopendir(dup);
    if (!d) {
      ::close(dup);
      return;
    }
    // A copy shares the reading position: start from the first entry whatever read it before.
    ::rewinddir(d);
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent* de = ::readdir(d)) {
      std::string_view n = de->d_name;
      if (n != "." && n != "..") entries.emplace_back(std::string(n), de->d_type);
    }
    ::closedir(d);
    std::sort(entries.begin(), entries.end());
    for (auto& [name, type] : entries) {
      if (how != Walked::Whole) return;
      if (ctx.done()) {
        how = Walked::Cut;
        return;
      }
      std::string path = rel.empty() ? name : rel + "/" + name;
      if (type == DT_UNKNOWN) {
        struct stat s {};
        if (::fstatat(dirfd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(s.st_mode) ? DT_DIR : S_ISREG(s.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (skipped_folder(name) || hidden(path, true) || depth + 1 > kFindDepth) continue;
        int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (sub < 0) continue;
        walk_in(sub, path, depth + 1);
        ::close(sub);
        continue;
      }
      if (type != DT_REG) continue;
      if (files++ >= kFindFilesCap) {
        how = Walked::Cut;
        return;
      }
      if (!visit(dirfd, name, std::move(path))) how = Walked::Stopped;
    }
  };
  walk_in(root_.fd(), "", 0);
  return how;
}

Candidates Folder::walk(const Context& ctx) const {
  Candidates out;
  out.cut = each_file(ctx, [&](int, const std::string&, std::string path) {
              out.paths.push_back(std::move(path));
              return true;
            }) == Walked::Cut;
  return out;
}

Result<bool> Folder::vouch_links(const Context& ctx, const struct stat& info) const {
  if (!S_ISREG(info.st_mode) || info.st_nlink <= 1) return false;
  std::vector<std::string> names;
  each_file(ctx.with_timeout(kLinkWalkTimeout), [&](int dirfd, const std::string& name, std::string path) {
    // Every file is looked at: on some file systems a listing's inode numbers are not the
    // files' own.
    struct stat s {};
    if (::fstatat(dirfd, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 && s.st_dev == info.st_dev &&
        s.st_ino == info.st_ino) {
      names.push_back(std::move(path));
    }
    return names.size() < info.st_nlink;
  });
  if (names.size() < info.st_nlink) return fail(ErrHidden);
  bool guarded = false;
  for (const auto& n : names) {
    if (hidden(n, false)) return fail(ErrHidden);
    guarded = guarded || folders::guarded_path(n);
  }
  return guarded;
}

std::vector<FindHit> Folder::best_matches(const std::vector<std::string>& files, std::string_view needle) const {
  struct Scored {
    const std::string* path;
    int score;
  };
  std::vector<Scored> scored;
  // Scored first: the path rules cost more than the score and most paths do not match.
  for (const auto& p : files) {
    auto s = find_score(p, needle);
    if (s && code_path(p, false) && !hidden(p, false)) scored.push_back({&p, *s});
  }
  std::sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path->size() != b.path->size()) return a.path->size() < b.path->size();
    return *a.path < *b.path;
  });
  std::vector<FindHit> hits;
  for (const auto& s : scored) {
    if (hits.size() >= kFindCap) break;
    int fd = platform::rooted::open_beneath(root_.fd(), *s.path, O_PATH | O_NOFOLLOW);
    if (fd < 0) continue;  // tracked by git, gone from the disk
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) continue;
    FindHit h{*s.path, folders::file_kind(*s.path), folders::guarded_path(*s.path)};
    if (!h.guarded && S_ISLNK(st.st_mode)) {
      if (auto t = link_target(*s.path)) h.guarded = folders::guarded_path(t->real);
    }
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace tolvo::codefolder
