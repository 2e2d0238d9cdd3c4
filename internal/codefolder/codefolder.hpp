#pragma once
// A thread's folder as a phone browses, reads and edits it: every name is opened beneath the
// folder only (links followed while they stay inside), and every check that matters is made
// on where the opened descriptor really lies, so a link swapped in after a check gains nothing.
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/fdpath/fdpath.hpp"
#include "internal/folders/folders.hpp"
#include "internal/review/review.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::codefolder {

inline const Error ErrHidden = Error::sentinel("codefolder: hidden from the Code tab");
inline const Error ErrNotFile = Error::sentinel("codefolder: not a file");
inline const Error ErrNotDir = Error::sentinel("codefolder: not a folder");
inline const Error ErrChanged = Error::sentinel("codefolder: the file changed");
inline const Error ErrTooLarge = Error::sentinel("codefolder: the file is too large");

inline constexpr size_t kTreeReadCap = 10000;  // entries read from one folder
inline constexpr size_t kTreeCap = 1000;       // entries one listing answers

// Whether a phone may name p at all; dir: a folder is meant ("" is the folder itself).
bool code_path(std::string_view p, bool dir);

// One entry of a folder listing.
struct Entry {
  std::string name{};
  std::string path{};  // relative to the thread's folder
  std::string type{};  // "dir" or "file"
  bool link = false;
  std::optional<int64_t> size{};
  std::string modified{};
  std::string kind{};
  std::string status{};  // git's mark, set by the tree route
  bool changed = false;  // a folder holding changes, set by the tree route
  bool guarded = false;
  std::string real{};  // the entry's own real place (a link's, not its target's)
  std::optional<struct stat> info{};  // a link's target
};
nlohmann::ordered_json to_json(const Entry& e);

struct Listing {
  std::vector<Entry> entries{};
  std::string real{};  // the folder's real place
  bool cut = false;
};

struct OpenedFile {
  fdpath::File file;
  struct stat info {};
};
struct OpenedDir {
  fdpath::File dir;
  std::string real{};  // "" for the thread's folder itself
};
struct LinkTarget {
  struct stat info {};
  std::string real{};
};

inline constexpr size_t kFindCap = 50;             // hits of one search
inline constexpr size_t kFindFilesCap = 20000;     // paths considered
inline constexpr size_t kFindListCap = 8388608;    // bytes of git's file list read
inline constexpr size_t kFindDepth = 12;           // deepest folder the walk enters
inline constexpr std::chrono::seconds kFindTimeout{8};
inline constexpr std::chrono::seconds kLinkWalkTimeout{3};

struct FindHit {
  std::string path{};
  std::string kind{};
  bool guarded = false;
};
nlohmann::ordered_json to_json(const FindHit& h);

struct Candidates {
  std::vector<std::string> paths{};
  bool cut = false;  // not every file of the folder was considered
};

// A path's score for the lower-case needle: name matches (500 and up) before path matches.
std::optional<int> find_score(std::string_view path, std::string_view needle);
// The best of at most 8 in-order runs of needle's bytes through s, at most 299.
std::optional<int> run_score(std::string_view s, std::string_view needle);
// The needle of a find query: no white space, lower case.
std::string find_needle(std::string_view q);

inline constexpr size_t kTextHead = 262144;     // what is shown of a file past its limit
inline constexpr size_t kVersionMost = 1048576;  // largest file a save compares

struct CodeText {
  std::string data{};
  bool all = false;  // the whole file
};
// At most limit bytes of the open file of size (as inspected): the first kTextHead bytes,
// not all, when it is larger or grew past limit.
Result<CodeText> read_code_text(int fd, int64_t size, size_t limit);
// Up to n bytes from the file's position, fewer only at its end.
Result<std::string> read_up_to(int fd, size_t n);
// b without a character cut short at its end.
std::string_view cut_rune(std::string_view b);
// The version a phone saves against: SHA-256 of the bytes, lower-case hex.
std::string text_version(std::string_view data);
// Whether the phone may save over this file (inspected without following a final link): a
// regular file the bridge's user owns, writable by its owner, no set-id bits.
bool savable(const struct stat& info);

// git's two-letter status as a phone shows it: "added", "modified", "renamed" or "deleted".
std::string status_word(std::string_view code);
struct Marks {
  std::map<std::string, std::string> words{};  // by path relative to the folder
  bool repo = true;  // false when there is no repository (or git cannot run)
};
// The changes under real ("" for the whole folder) of the repository at dir.
Marks code_changes(const Context& ctx, const review::Git& git, const std::string& dir, const std::string& real);
// Sets each file's status and whether each folder holds changes, for a listing at real.
void mark_changes(std::vector<Entry>& entries, const Marks& marks, std::string_view real);

struct Version {
  struct stat info {};
  std::string version{};
};

// The temporary name a save writes before its rename: "." + 12 of a-z2-7 + ".tolvo-save".
bool save_temporary(std::string_view name);

class Folder {
 public:
  // dir: the thread's folder, absolute. Its links are resolved; agents' own folders and the
  // bridge's data folder beneath it stay out of reach.
  static Result<Folder> open(const folders::Places& places, const std::string& dir);

  // The folder's path with its links resolved, as the system reports the open folder.
  const std::string& real() const { return real_; }
  int fd() const { return root_.fd(); }

  bool hidden(std::string_view rel, bool dir) const;
  // The real place of an open file or folder under real(); nullopt when it cannot be told or
  // lies outside.
  std::optional<std::string> where_opened(const fdpath::File& f) const;
  bool guarded(std::string_view rel, const fdpath::File& f) const;
  bool guarded_at(std::string_view rel) const;

  // A regular file opened for reading, without waiting on a pipe or device. ErrNotFile for a
  // folder, ENOENT for anything else that is no regular file, ErrHidden for a hidden place.
  Result<OpenedFile> open_file(std::string_view rel) const;
  // ErrNotDir for a file.
  Result<OpenedDir> open_dir(std::string_view rel) const;
  // Folders first, then by lower-case name; cut past kTreeCap or kTreeReadCap.
  Result<Listing> list(std::string_view rel) const;
  std::optional<LinkTarget> link_target(std::string_view rel) const;
  // Replaces the file's content in one rename, keeping was's permission bits, when it is
  // still the file was describes (else ErrChanged); never leaves the temporary behind.
  Status replace(std::string_view rel, const struct stat& was, std::string_view data) const;
  // Whether a folder opened beneath this one lies in an allowed place.
  Status root_here(int dirfd) const;
  // The file's current version and what identifies it for replace; ErrTooLarge past
  // kVersionMost.
  Result<Version> version(std::string_view rel) const;

  // The files a find considers: git's tracked and untracked, not ignored files, else a walk
  // of the folder. Nothing, cut, when the deadline passes while git runs.
  Candidates find_files(const Context& ctx, const review::Git& git) const;
  // Depth first in byte order of names, never through a link, skipping ".git", dependency
  // and build folders, hidden folders and anything past kFindDepth.
  Candidates walk(const Context& ctx) const;
  // A regular file of more than one name (hard links) is read only when the walk finds every
  // one of its names in this folder and none is hidden; else ErrHidden, as for a link that
  // leads outside: an agent can link in a file from anywhere on the disk. Whether one of the
  // names is guarded. A file of one name passes at once; the walk has kLinkWalkTimeout.
  Result<bool> vouch_links(const Context& ctx, const struct stat& info) const;
  // The best kFindCap of files that still exist, best first.
  std::vector<FindHit> best_matches(const std::vector<std::string>& files, std::string_view needle) const;

 private:
  std::optional<Entry> entry(std::string_view rel, std::string_view real, const std::string& name,
                             unsigned char d_type) const;
  Result<int> open_at(std::string_view rel, int flags, mode_t mode = 0) const;
  enum class Walked { Whole, Stopped, Cut };
  using FileVisit = std::function<bool(int dirfd, const std::string& name, std::string path)>;
  // The walk's regular files in its order until visit answers false (Stopped); Cut when the
  // deadline or kFindFilesCap files stopped it first.
  Walked each_file(const Context& ctx, const FileVisit& visit) const;

  fdpath::File root_;
  std::string real_;
  std::vector<std::string> agents_;  // folded
};

// Whether name in dirfd is still the regular file was describes (identity, size, time).
Status unchanged(int dirfd, const std::string& name, const struct stat& was);

}  // namespace tolvo::codefolder
