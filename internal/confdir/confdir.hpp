#pragma once
// Where the bridge keeps its files, the names its settings go by, and the move of an older
// data folder to the current place.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace tolvo::confdir {

inline const Error ErrBothThere = Error::sentinel("confdir: the folder is at both its old and its new path");

// Lexical path cleaning: no disk access, relative paths stay relative, "" becomes ".".
std::string clean(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result ("" when every part is empty).
std::string join(std::initializer_list<std::string_view> parts);
// The folder part of path: what comes before its last '/', "/" for a name in the root and
// "." for a bare name.
std::string parent(std::string_view path);
// The path of target relative to base, lexically; fails when only one of them is absolute
// or when base cannot be climbed out of.
Result<std::string> rel(std::string_view base, std::string_view target);

// A setting by its current name, else by its older name; "" when neither has a value.
std::string getenv(std::string_view name);

// The data folder: TOLVO_DIR (cleaned) when set, else default_dir().
Result<std::string> dir();
// The default data folder, built from HOME.
Result<std::string> default_dir();
// The default folder's older place.
Result<std::string> legacy_default();
// True when folder, cleaned, is the default data folder.
bool is_default(std::string_view folder);

// 12 hex digits naming a data folder in labels of things kept outside it.
std::string mark(std::string_view folder);
// The folder's own mark and, for the default folder or one inside it, the mark its
// counterpart had under the older default.
std::vector<std::string> marks(std::string_view folder);

// A planned move of a data folder.
struct Move {
  std::string from;
  std::string to;

  struct Outcome {
    bool moved = false;
    std::optional<Error> err;  // may be set while moved is true (link or rewrite failed)
  };
  // Renames from to to, leaves a link at from and rewrites the old path inside the
  // stored files; a later run repeats only the rewrite until it is done.
  Outcome run() const;
};

// The move from the older default to the default data folder.
Result<Move> legacy_move();

// The local key in "local.key" of the data folder: the stored valid one, else a new one
// written in its place. Removes the folder's leftover temporaries first (files::sweep_temporaries).
Result<std::string> local_key(const std::string& folder);
// The stored local key; never writes.
Result<std::string> read_local_key(const std::string& folder);

}  // namespace tolvo::confdir
