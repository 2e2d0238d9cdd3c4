#pragma once
// Files as every store writes them: whole, atomically, private to the user.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/errno.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::files {

namespace fs = std::filesystem;

// The system's error number behind a failure, as Error::detail<SysError>() finds it.
using SysError = ::tolvo::Errno;

inline const Error ErrNotExist = Error::sentinel("file does not exist");
inline const Error ErrExist = Error::sentinel("file exists");
inline const Error ErrTooLarge = Error::sentinel("file too large");

// No file a store writes comes near this, whatever its own limits let in; one past it is
// damaged, and reading it whole would hold up the start and its memory.
inline constexpr uintmax_t kStoredFileMost = uintmax_t(16) << 20;

// Writes data to a temporary file beside path ("<name>.tmp-<random>", locked while written),
// syncs it, sets mode, renames it over path and syncs the folder. Missing parent folders are
// made with 0700.
Status write_atomic(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0600));
// As write_atomic, through "<name>.tmp" as the temporary name; writers of one file, in this
// process or others, take turns on it (flock), so none renames another's half-written file.
Status write_atomic_fixed_tmp(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0600));

// As write_atomic, but only when path does not exist yet: the temporary is hard-linked into
// place, so a file another writer (in this process or another) put there first is never
// replaced; that case fails with ErrExist (wrapped). Where the file system has no hard links,
// it is renamed into place instead.
Status write_new(const fs::path& path, std::string_view data, fs::perms mode = fs::perms(0600));

// How the time in a set-aside name is written: RFC 3339, or compact ("20261217T005212.123456Z",
// no ':') for a file whose set-aside copies have always been named so.
enum class Stamp { Rfc3339, Compact };
// Moves a file that is there but cannot be used to "<name>.damaged-<UTC time>" (mode 0600),
// never over another, kept for whoever looks into it, and warns on log under the package word
// with the file and its copy; the new name. A file already gone fails with ErrNotExist (wrapped).
Result<fs::path> set_aside_damaged(const fs::path& path, log::Logger& log, std::string_view pkg,
                                   Stamp stamp = Stamp::Rfc3339);

// What a store found of its file when it opened it.
enum class Found { Missing, Usable, Damaged, Unreadable };
// Reads a store's file (read_stored) and hands its bytes to use, which takes them up and answers
// whether they were usable. A file use refuses, or one past kStoredFileMost, is set aside
// (set_aside_damaged, under pkg) and found Damaged; an unreadable one is left as it is.
Found open_stored(const fs::path& path, log::Logger& log, std::string_view pkg,
                  const std::function<bool(const std::string&)>& use);

// True for the names write_atomic gives its temporaries: "<name>.tmp-" and 16 lowercase hex
// digits.
bool is_temporary_name(std::string_view name);
// Removes what writes that never finished (a process killed mid-write) left in dir: files named
// as write_atomic names its temporaries, regular, owned by this user and not locked by a
// writer at work. Links, other names and other users' files stay; subfolders are not entered.
// The number removed; a missing dir removes nothing. Every store that writes through
// write_atomic may call it on its folder when it opens.
Result<size_t> sweep_temporaries(const fs::path& dir);

// The whole file; ErrNotExist (wrapped) when it is missing.
Result<std::string> read(const fs::path& path);
// The whole file, or nullopt when it is missing; other failures are errors.
Result<std::optional<std::string>> read_if_exists(const fs::path& path);
// A store's file as it opens it: as read_if_exists, but a file larger than most fails with
// ErrTooLarge (wrapped) before it is read.
Result<std::optional<std::string>> read_stored(const fs::path& path, uintmax_t most = kStoredFileMost);

// "allowed", "missing" or "refused": whether this process can list a folder. A missing folder,
// or one that vanishes while it is read, is "missing"; every other failure "refused".
std::string folder_state(const std::string& path);

// Makes path and missing parents with mode (default 0700).
Status make_dirs(const fs::path& path, fs::perms mode = fs::perms(0700));

// A cross-process advisory lock on "<target>.lock" (flock), held until destroyed.
class Lock {
 public:
  // Blocks until the lock is taken.
  static Result<Lock> acquire(const fs::path& target);
  // nullopt when another holder has it.
  static Result<std::optional<Lock>> try_acquire(const fs::path& target);
  // Tries at once, then every poll until wait has passed; nullopt when another holder kept it
  // all along. A wait of zero makes one attempt. Failures carry the system's SysError.
  static Result<std::optional<Lock>> acquire_within(const fs::path& target, std::chrono::milliseconds wait,
                                                    std::chrono::milliseconds poll);

  Lock(Lock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Lock& operator=(Lock&& o) noexcept;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock();
  void release();

 private:
  explicit Lock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Remembers a file's SHA-256 so a store re-reads it only when another process changed it.
class ChangeSum {
 public:
  // True when content differs from what was last noted (always true before the first note).
  bool changed(std::string_view content) const;
  void note(std::string_view content);
  void clear() { sum_.reset(); }

 private:
  std::optional<std::string> sum_;
};

}  // namespace tolvo::files
