// Paths inside a thread's folder, from transcripts and phones: kept strictly inside once links
// are followed, and opened so that a link swapped in between check and open is refused.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/folders/folders.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::folders {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> resolved(const std::string& p, int* err = nullptr) {
  std::error_code ec;
  auto r = fs::canonical(p, ec);
  if (ec) {
    if (err) *err = ec.value();
    return std::nullopt;
  }
  return r.string();
}

std::string join(std::string_view a, std::string_view b) {
  std::string s(a);
  if (s.empty() || s.back() != '/') s += '/';
  s += b;
  return clean(s);
}

// The part after the last "/", trailing ones dropped: "." for "", "/" for only slashes.
std::string base_name(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

Error sys_failure(std::string_view what, std::string_view path, int err) {
  return Error::format("folders: {} {}: {}", what, path, str::lower(std::strerror(err)));
}

}  // namespace

bool review_path(std::string_view rel) {
  if (rel.empty() || rel.size() > 4096 || rel.find('\0') != std::string_view::npos) return false;
  if (rel[0] == '/' || rel[0] == '-') return false;
  if (clean(rel) != rel) return false;
  for (const auto& part : str::split(rel, '/'))
    if (part == "..") return false;
  return true;
}

std::optional<std::string> inside_rel(std::string_view root, std::string_view real_root, std::string_view p) {
  std::string full = !p.empty() && p[0] == '/' ? clean(p) : join(root, p);
  // A transcript may name a file by the folder's recorded path or by its resolved one.
  auto rel = rel_under(root, full);
  if (!rel) rel = rel_under(real_root, full);
  if (!rel || !review_path(*rel) || git_internal(*rel)) return std::nullopt;
  const std::string real(real_root);
  // The nearest part that exists decides; the rest may be gone (a deleted file keeps its place).
  for (std::string at = join(real, *rel);;) {
    if (auto r = resolved(at)) {
      if (rel_under(real, *r)) return rel;
      if (*r == real && at == real) return rel;
      return std::nullopt;
    }
    if (at == real) return rel;
    std::string parent = fs::path(at).parent_path().string();
    if (parent == at) return rel;
    at = parent;
  }
}

std::optional<Stat> stat_inside(std::string_view real_root, std::string_view rel) {
  auto target = resolved(join(real_root, rel));
  if (!target) return std::nullopt;
  auto under = rel_under(real_root, *target);
  if (!under) return std::nullopt;
  Stat st;
  if (::stat(target->c_str(), &st.info) != 0) return std::nullopt;
  st.rel = *under;
  return st;
}

bool opened_inside(const fdpath::File& f, std::string_view real_root) {
  auto p = fdpath::path(f);
  if (!p) {
    // No path from the system: the name it was opened by, if that is still the same file.
    auto r = resolved(f.name());
    struct stat a {}, b {};
    if (!r || ::fstat(f.fd(), &a) != 0 || ::stat(r->c_str(), &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino)
      return false;
    p = r;
  }
  auto rel = rel_under(real_root, *p);
  return rel && !git_internal(*rel) && !secret_path(*rel);
}

Result<Opened> open_inside(std::string_view root, std::string_view rel) {
  int err = 0;
  auto real = resolved(std::string(root), &err);
  if (!real) return fail(sys_failure("resolve", root, err));
  std::string asked = join(*real, rel);
  auto target = resolved(asked, &err);
  if (!target) return fail(sys_failure("resolve", asked, err));
  if (!rel_under(*real, *target)) return fail(ErrOutside);
  // Non-blocking: a named pipe opens at once and is refused below. No final link: one put in
  // the target's place since it was resolved makes the open fail.
  int fd;
  do {
    fd = ::open(target->c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(sys_failure("open", *target, errno));
  Opened o{.file = fdpath::File(fd, *target)};
  if (::fstat(fd, &o.info) != 0 || !S_ISREG(o.info.st_mode) || !opened_inside(o.file, *real)) return fail(ErrOutside);
  return o;
}

std::string file_kind(std::string_view p) {
  static const std::set<std::string, std::less<>> kImages = {"png",  "jpg",  "jpeg", "gif", "webp",
                                                             "heic", "heif", "bmp",  "tif", "tiff"};
  static const std::set<std::string, std::less<>> kTextExts = {
      "txt",   "text",   "log",      "csv",      "tsv",       "json",   "jsonl",        "ndjson",  "yaml",
      "yml",   "toml",   "ini",      "cfg",      "conf",      "env",    "xml",          "svg",     "plist",
      "go",    "mod",    "sum",      "swift",    "js",        "mjs",    "cjs",          "ts",      "tsx",
      "jsx",   "py",     "rb",       "rs",       "java",      "kt",     "kts",          "c",       "h",
      "cc",    "cpp",    "cxx",      "hpp",      "m",         "mm",     "cs",           "php",     "sh",
      "bash",  "zsh",    "fish",     "ps1",      "sql",       "css",    "scss",         "sass",    "less",
      "vue",   "svelte", "lua",      "pl",       "r",         "dart",   "scala",        "ex",      "exs",
      "erl",   "hs",     "ml",       "clj",      "zig",       "nim",    "tf",           "hcl",     "gradle",
      "proto", "graphql", "gql",     "lock",     "rst",       "tex",    "org",          "adoc",    "diff",
      "patch", "xcconfig", "pbxproj", "entitlements", "strings", "gitignore", "dockerignore", "editorconfig",
      "properties", "bat", "cmd",   "vim",      "el",        "jl",     "sol",          "prisma",  "astro",
      "ipynb"};
  static const std::set<std::string, std::less<>> kTextNames = {
      "makefile", "dockerfile", "gemfile", "procfile", "rakefile", "justfile",  ".gitignore",
      ".gitattributes", ".env", ".editorconfig", ".npmrc", ".nvmrc", ".prettierrc", ".eslintrc"};
  std::string name = fold_name(base_name(p));
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  if (kImages.contains(ext)) return "image";
  if (ext == "md" || ext == "markdown" || ext == "mdown" || ext == "mkd") return "markdown";
  if (ext == "html" || ext == "htm" || ext == "xhtml") return "html";
  if (ext == "pdf") return "pdf";
  if (kTextExts.contains(ext) || kTextNames.contains(name) || guarded_path(name)) return "text";
  if (ext.empty() && !name.starts_with(".")) return "text";
  return "other";
}

}  // namespace tolvo::folders
