#include "Tolvo_Companion/core/update/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "Tolvo_Companion/core/menu/menu.hpp"
#include "Tolvo_Companion/core/update/check.hpp"
#include "Tolvo_Companion/core/update/feed.hpp"
#include "lib/crypto/crypto.hpp"
#include "lib/files/files.hpp"
#include "lib/json/read.hpp"

namespace tolvo::companion {

namespace fs = std::filesystem;

namespace {

bool writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

void drop(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// A tar entry's name as a path below the staging folder; nullopt for an absolute name, a ".."
// piece or an empty name. "." alone (the top folder) gives the empty path.
std::optional<fs::path> entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  fs::path out;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    auto piece = name.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    if (piece == "..") return std::nullopt;
    if (!piece.empty() && piece != ".") out /= std::string(piece);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return out;
}

}  // namespace

bool UpdateInstaller::is_companion(const fs::path& folder) {
  return tolvo::json::loose<std::string>(CompanionVersion::read_info(folder.string()), "CFBundleIdentifier") ==
         std::string(bundle_id);
}

std::optional<InstallTarget> UpdateInstaller::choose_target(const fs::path& running, const fs::path& own,
                                                            const std::function<bool(const fs::path&)>& can_write,
                                                            const std::function<bool(const fs::path&)>& companion) {
  if (companion(running) && can_write(running.parent_path())) return InstallTarget{running, false};
  if (!own.empty() && own != running && companion(own) && can_write(own.parent_path())) return InstallTarget{own, false};
  return std::nullopt;
}

std::optional<InstallTarget> UpdateInstaller::target(const fs::path& running, const fs::path& home) {
  std::error_code ec;
  fs::path here = fs::weakly_canonical(running, ec);
  if (ec) here = running;
  fs::path own = home.empty() ? fs::path() : home / ".local" / "lib" / "tolvo-companion";
  return choose_target(here, own, writable, [](const fs::path& f) {
    std::error_code e;
    return fs::is_directory(f, e) && is_companion(f);
  });
}

fs::path UpdateInstaller::work_parent() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    std::error_code ec;
    if (v && *v && fs::is_directory(v, ec)) return v;
  }
  std::error_code ec;
  auto t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

bool UpdateInstaller::unpack(const fs::path& archive_file, const fs::path& into, uint64_t most) {
  std::error_code ec;
  if (!fs::create_directory(into, ec) || ec) return false;
  ::chmod(into.c_str(), 0700);
  struct archive* a = archive_read_new();
  if (!a) return false;
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  bool ok = archive_read_open_filename(a, archive_file.c_str(), 1 << 16) == ARCHIVE_OK;
  uint64_t total = 0;
  std::vector<std::pair<fs::path, mode_t>> folders;
  std::string buf(1 << 16, '\0');
  while (ok) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK) {
      ok = false;
      break;
    }
    const char* name = archive_entry_pathname(e);
    auto rel = name ? entry_path(name) : std::nullopt;
    mode_t type = archive_entry_filetype(e);
    if (!rel || archive_entry_hardlink(e) || archive_entry_symlink(e) || (type != AE_IFREG && type != AE_IFDIR)) {
      ok = false;
      break;
    }
    // Permission bits only: set-user-id, set-group-id and sticky are dropped.
    mode_t mode = archive_entry_perm(e) & 0777;
    fs::path dest = into / *rel;
    if (type == AE_IFDIR) {
      if (!rel->empty()) {
        fs::create_directories(dest, ec);
        if (ec || !fs::is_directory(fs::symlink_status(dest, ec))) ok = false;
        folders.emplace_back(dest, mode);
      }
      continue;
    }
    if (rel->empty() || (archive_entry_size_is_set(e) && uint64_t(archive_entry_size(e)) > most - std::min(most, total))) {
      ok = false;
      break;
    }
    if (rel->has_parent_path()) fs::create_directories(dest.parent_path(), ec);
    if (ec) {
      ok = false;
      break;
    }
    // Never a file that already stands there (a repeated name), never through a link.
    int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      ok = false;
      break;
    }
    for (;;) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      total += uint64_t(std::max<la_ssize_t>(n, 0));
      if (n < 0 || total > most) {
        ok = false;
        break;
      }
      for (size_t off = 0; off < size_t(n);) {
        ssize_t w = ::write(fd, buf.data() + off, size_t(n) - off);
        if (w <= 0) {
          ok = false;
          break;
        }
        off += size_t(w);
      }
      if (!ok) break;
    }
    if (::fchmod(fd, mode) != 0) ok = false;
    if (::close(fd) != 0) ok = false;
  }
  archive_read_free(a);
  for (auto& [d, m] : folders) ::chmod(d.c_str(), m | 0700);
  return ok;
}

std::variant<UpdateInstaller::Prepared, UpdateNotice> UpdateInstaller::stage(
    const fs::path& archive_file, const fs::path& work, const UpdateManifest& release,
    const std::optional<std::string>& team, const fs::path& running) {
  auto refuse = [&](const UpdateNotice& n) {
    drop(work);
    return n;
  };
  const fs::path staged = work / "staged";
  // The unpacked copy may be at most four times the package.
  if (!unpack(archive_file, staged, uint64_t(release.size) * 4)) return refuse(not_opened);
  std::error_code ec;
  fs::remove(archive_file, ec);
  auto running_key = files::read(running / UpdateSignature::key_file);
  if (auto n = UpdateSignature::verify(staged, team, running_key ? *running_key : std::string()))
    return refuse(*n);
  auto info = CompanionVersion::read_info(staged.string());
  if (info.empty()) return refuse(not_newer);
  if (!UpdateCheck::identity(tolvo::json::loose<std::string>(info, "CFBundleIdentifier"),
                             tolvo::json::loose<std::string>(info, "CFBundleShortVersionString"), release, bundle_id))
    return refuse(not_newer);
  auto exe = tolvo::json::loose<std::string>(info, "CFBundleExecutable");
  if (!exe || exe->empty() || exe->find('/') != std::string::npos) return refuse(not_newer);
  struct stat st {};
  fs::path program = staged / *exe;
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
    return refuse(not_newer);
  auto listing = files::read(staged / UpdateSignature::listing);
  if (!listing) return refuse(not_newer);
  return Prepared{staged, work, crypto::sha256_hex(*listing)};
}

std::variant<UpdateInstaller::Prepared, UpdateNotice> UpdateInstaller::prepare(const Context& ctx,
                                                                              const UpdateManifest& release,
                                                                              std::string_view current,
                                                                              const std::optional<std::string>& team,
                                                                              const fs::path& running) {
  if (!CompanionVersion::is_newer(release.version, current)) return not_newer;
  if (!UpdateCheck::valid_team(team)) return UpdateCheck::unsigned_copy;
  std::string tmpl = (work_parent() / (std::string(work_prefix) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return not_downloaded;
  const fs::path work = tmpl;
  const fs::path package = work / package_name;
  switch (UpdateDownload::fetch(ctx, release.url, release.size, package)) {
    case UpdateDownload::Outcome::failed: drop(work); return not_downloaded;
    case UpdateDownload::Outcome::too_big: drop(work); return UpdateCheck::mismatch;
    case UpdateDownload::Outcome::done: break;
  }
  // Size and digest before the archive is opened.
  if (auto n = UpdateCheck::download(UpdateDownload::size_of(package), UpdateDownload::sha256_of(package).value_or(""),
                                     release)) {
    drop(work);
    return *n;
  }
  return stage(package, work, release, team, running);
}

}  // namespace tolvo::companion
