#pragma once
// Folder checks: which folders of this computer a phone may send files into and agents may
// work in, the real spelling of a folder on disk, and the texts of git and agents made safe
// to show. Plain functions with no state; paths are compared in folded form (fold_name).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "internal/fdpath/fdpath.hpp"
#include "lib/base/error.hpp"
#include "lib/base/refusal.hpp"

namespace tolvo::folders {

// A refused folder: the answer's status, code and sentence.
using Refusal = ::tolvo::Refusal;

extern const Refusal kFolderPath;
extern const Refusal kFolderMissing;
extern const Refusal kFolderNotDir;
extern const Refusal kFolderOutside;
extern const Refusal kFolderSecret;
extern const Refusal kFolderSettings;
extern const Refusal kFolderLibrary;
extern const Refusal kFolderDenied;
extern const Refusal kFolderAccess;

// A failure carrying the refusal, found again through wrapping by refusal_of.
Error refused(const Refusal& r);
// The refusal inside err, else the one its system error stands for (missing by default).
Refusal refusal_of(const Error& err);

// The comparison form of a name: full foldings (ß → ss, ligatures), then each character as
// the lower case of the smallest member of its case orbit (K, k and the Kelvin sign are "k").
std::string fold_name(std::string_view s);
// The simple lower-case mapping of one character, as fold_name takes it.
char32_t simple_lower(char32_t c);

// rel, when p lies strictly inside base ("base/rel").
std::optional<std::string> rel_under(std::string_view base, std::string_view p);
bool git_internal(std::string_view rel);
bool secret_dir(std::string_view rel);
bool hidden_path(std::string_view rel);
bool guarded_path(std::string_view rel);
// Hidden or guarded: what a list of files shows neither of.
bool secret_path(std::string_view rel);
bool cloud_folder(std::string_view rel);

// The places the checks need to know: the home folder with its links resolved, and the
// bridge's data folder ("" when it cannot be told).
struct Places {
  std::string home;
  std::string bridge;
};

// The agents' own folders of home and the data folder that lie strictly inside root.
std::vector<std::string> agent_dirs(const Places& p, std::string_view root);

// None when files may be written into real (a folder path, links resolved).
std::optional<Refusal> uploadable(const Places& p, const std::string& real);

struct Resolved {
  std::string home;
  std::string real;
};
// A folder as a phone names it ("~", "~/x" or an absolute path), cleaned, its links resolved,
// and checked to be a folder. Failures carry a refusal; an empty home fails plainly.
Result<Resolved> resolve_folder(std::string_view dir, const std::string& home);

// The folder's path as the system reports it for the open folder; p itself when it cannot
// be opened or asked. Never fails.
std::string disk_path(const std::string& p);

// None when a phone may look into the folder real: what may be written into, and Library
// itself, so that the cloud folders inside it can be reached.
std::optional<Refusal> browsable(const Places& p, const std::string& real);
// None when the file real may be sent to a phone; a guarded file (.env) only over the
// end-to-end channel.
std::optional<Refusal> downloadable(const Places& p, const std::string& real, bool channel);

// An open folder and the path it was found at.
struct OpenFolder {
  fdpath::File dir;
  std::string path;
};
// dir resolved (as resolve_folder), checked (browsable when browse, else uploadable), opened,
// and checked again where the open folder really lies. Failures carry a refusal.
Result<OpenFolder> open_folder(const Places& p, std::string_view dir, bool browse);
// Where the open folder lies as the system reports it; "" when it cannot tell.
std::string opened_at(const fdpath::File& dir);
// The folder an upload goes into: dir as open_folder gives it for writing, or, when dir is
// blank, "Downloads" of home, made when missing and taken without the checks.
Result<OpenFolder> open_upload_dir(const Places& p, std::string_view dir);
// A phone's folder search text lower-cased, or nullopt when it is refused (past 128 bytes, not
// UTF-8, a "/" or a control character).
std::optional<std::string> folder_match(std::string_view raw);
// Whether two paths name one place once their links are resolved and they are cleaned; letter
// case counts.
bool same_path(std::string_view a, std::string_view b);

// Lexically cleaned absolute or relative path: no ".", no "..", no doubled or trailing "/".
std::string clean(std::string_view p);

// A git or agent text as a phone may see it: secrets and paths hidden, one line, 200 bytes.
std::string redact_git(std::string_view s);
// Token values, quick-tunnel addresses and long hex runs hidden; at most 300 bytes, never
// inside a character.
std::string redact_secrets(std::string_view s);

}  // namespace tolvo::folders

namespace tolvo::folders {

// The folder rules for agents: whether an agent may work in path (never the whole disk, a
// folder holding the home folder, the home folder itself, keys, logins, settings, agents' own
// files or the bridge's data folder). Gives the folder's disk spelling, or the refusal.
struct Allowed {
  std::string folder;
  std::optional<Refusal> refusal;
};
Allowed acp_folder_allowed(const Places& p, std::string_view path);
// The same rule for a project's folder, worded for starting an agent there.
Allowed acp_run_folder(const Places& p, std::string_view folder);

}  // namespace tolvo::folders

namespace tolvo::folders {

// ---- paths inside a thread's folder ----
// root is the folder as recorded, real_root the same with its links resolved. Strictly
// inside F means starting with F and "/", also once links are followed.

inline const Error ErrOutside = Error::sentinel("folders: outside the session's folder");

// A relative path a review may name: not empty, at most 4096 bytes, no NUL, not starting with
// "/" or "-", already clean, no ".." element.
bool review_path(std::string_view rel);

// The relative path of p (absolute, or relative to root), when it is a review path outside
// ".git" whose nearest existing part resolves strictly inside real_root (the folder itself
// only for itself). p need not exist.
std::optional<std::string> inside_rel(std::string_view root, std::string_view real_root, std::string_view p);

struct Stat {
  struct stat info {};
  std::string rel;  // the target's path under real_root
};
// What rel names once every link is followed, when that lies strictly inside real_root.
std::optional<Stat> stat_inside(std::string_view real_root, std::string_view rel);

struct Opened {
  fdpath::File file;
  struct stat info {};
};
// rel opened for reading, only as a regular, non-secret file strictly inside the real folder,
// never through a link swapped in after the check. The system's failure when it cannot be
// resolved or opened, else ErrOutside.
Result<Opened> open_inside(std::string_view root, std::string_view rel);
// Whether the open file really lies strictly inside real_root, outside ".git", not secret.
bool opened_inside(const fdpath::File& f, std::string_view real_root);

// "image", "markdown", "html", "pdf", "text" or "other", by the name alone.
std::string file_kind(std::string_view p);

}  // namespace tolvo::folders
