// Opening the folders a phone sends files into or looks through, checked again where the open
// folder really lies, and the checks for looking and taking files.
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/fdpath/fdpath.hpp"
#include "internal/folders/folders.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"
#include "lib/base/unicode.hpp"

namespace tolvo::folders {

namespace {

std::string resolved_or(std::string_view p) {
  std::string s(p);
  char buf[PATH_MAX];
  return ::realpath(s.c_str(), buf) ? std::string(buf) : s;
}

std::optional<Refusal> check(const Places& p, const std::string& real, bool browse) {
  return browse ? browsable(p, real) : uploadable(p, real);
}

std::string parent_of(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

std::optional<Refusal> browsable(const Places& p, const std::string& real) {
  auto r = uploadable(p, real);
  if (r && r->code == kFolderLibrary.code && rel_under(fold_name(p.home), fold_name(real)) == "library") {
    return std::nullopt;
  }
  return r;
}

std::optional<Refusal> downloadable(const Places& p, const std::string& real, bool channel) {
  if (auto r = uploadable(p, parent_of(real))) return r;
  auto rel = rel_under(fold_name(p.home), fold_name(real));
  if (!rel) return kFolderOutside;
  if (git_internal(*rel) || secret_dir(*rel) || hidden_path(*rel)) return kFolderSecret;
  if (guarded_path(*rel) && !channel) return kFolderSecret;
  return std::nullopt;
}

std::string opened_at(const fdpath::File& dir) { return fdpath::path(dir).value_or(""); }

Result<OpenFolder> open_folder(const Places& p, std::string_view dir, bool browse) {
  Resolved r = TRY(resolve_folder(dir, p.home));
  Places resolved_home{r.home, p.bridge};
  if (auto no = check(resolved_home, r.real, browse)) return fail(refused(*no));
  auto f = fdpath::open_dir(r.real);
  if (!f) return fail(refused(refusal_of(f.error())));
  std::string at = opened_at(*f);
  if (at.empty()) return OpenFolder{std::move(*f), r.real};
  // The folder may have been swapped for a link between the check and the open.
  Places disk_home{disk_path(r.home), p.bridge};
  if (auto no = check(disk_home, at, browse)) return fail(refused(*no));
  return OpenFolder{std::move(*f), at};
}

Result<OpenFolder> open_upload_dir(const Places& p, std::string_view dir) {
  if (!str::trim(dir).empty()) return open_folder(p, dir, false);
  if (p.home.empty()) return fail("folders: no home folder");
  std::string downloads = p.home + "/Downloads";
  // Made when missing; an existing one keeps its rights.
  if (::mkdir(downloads.c_str(), 0755) != 0 && errno != EEXIST) {
    return fail(refused(refusal_of(errno_error("folders: make", downloads, errno))));
  }
  auto f = fdpath::open_dir(downloads);
  if (!f) return fail(refused(refusal_of(f.error())));
  return OpenFolder{std::move(*f), resolved_or(downloads)};
}

std::optional<std::string> folder_match(std::string_view raw) {
  if (raw.empty()) return std::string();
  if (raw.size() > 128 || !str::valid_utf8(raw) || raw.find('/') != std::string_view::npos) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    char32_t c = str::next_char(raw, i);
    if (unicode::is_control(c)) return std::nullopt;
    str::append_utf8(out, simple_lower(c));
  }
  return out;
}

bool same_path(std::string_view a, std::string_view b) { return clean(resolved_or(a)) == clean(resolved_or(b)); }

}  // namespace tolvo::folders
