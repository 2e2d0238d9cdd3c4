// Snapshots of a work tree as git trees, through an index of our own in a private folder.
#include <stdlib.h>

#include <cerrno>
#include <system_error>

#include "internal/review/review.hpp"
#include "internal/review/side.hpp"
#include "lib/base/errno.hpp"
#include "lib/base/strings.hpp"

namespace tolvo::review {

namespace fs = std::filesystem;

namespace {

// A 0700 folder of our own: in the shared temporary folder another user could plant a link
// at a guessed index name.
class PrivateDir {
 public:
  static Result<PrivateDir> make(const fs::path& tmp) {
    std::string name = (tmp / "tolvo-review-index-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return fail(errno_error("review: snapshot", "", errno));
    return PrivateDir(name);
  }
  PrivateDir(PrivateDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;
  PrivateDir& operator=(PrivateDir&&) = delete;
  ~PrivateDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit PrivateDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

// The repository's index copied to to with its time kept: git then trusts the stat data of
// files unchanged since that index was written, and still rehashes the racily clean ones.
bool seed_index(const fs::path& index, const fs::path& to) {
  std::error_code ec;
  // A split index names a shared part beside the original; the copy would not find it.
  for (const auto& e : fs::directory_iterator(index.parent_path(), ec)) {
    if (e.path().filename().string().starts_with("sharedindex.")) return false;
  }
  if (ec || !fs::is_regular_file(index, ec)) return false;
  auto when = fs::last_write_time(index, ec);
  if (ec) return false;
  if (!fs::copy_file(index, to, ec) || ec) return false;
  fs::last_write_time(to, when, ec);
  return !ec;
}

}  // namespace

Result<std::string> Git::snapshot(const Context& ctx, const std::string& dir) const {
  return snapshot_with(ctx, dir, true);
}

Result<std::string> Git::snapshot_unseeded(const Context& ctx, const std::string& dir) const {
  return snapshot_with(ctx, dir, false);
}

Result<std::string> Git::snapshot_with(const Context& ctx, const std::string& dir, bool seed) const {
  PrivateDir tmp = TRY(PrivateDir::make(temp_dir()));
  const fs::path index = tmp.path() / "index";
  const std::vector<std::string> env = {"GIT_INDEX_FILE=" + index.string()};

  // The whole work tree, whatever subfolder dir is: every step runs at the top.
  auto filters = no_filters_async(ctx, dir);
  auto top_and_index = exec(ctx, dir, {}, {"rev-parse", "--show-toplevel", "--git-path", "index"});
  const Words off = filters.get();
  auto where = str::split(TRY(std::move(top_and_index)), '\n');
  if (where.size() < 2) return fail("review: snapshot: git gave no top folder");
  const std::string top = where[0];
  bool filled = false;
  if (seed) {
    fs::path own(where[1]);
    if (own.is_relative()) own = fs::path(dir) / own;
    filled = seed_index(own, index) && exec(ctx, top, off, {"read-tree", "--reset", "HEAD"}, env).has_value();
    if (!filled) {
      std::error_code ec;
      fs::remove(index, ec);
    }
  }
  if (!filled && !exec(ctx, top, off, {"read-tree", "HEAD"}, env)) {
    // No commit yet: start from nothing.
    TRY_STATUS(exec(ctx, top, off, {"read-tree", "--empty"}, env));
  }
  // What `add -A` would stage, without its look into each submodule: that runs git status
  // there, with the submodule's own filters.
  // Both only read the private index: side by side.
  auto listed = beside([&] { return exec(ctx, top, off, {"ls-files", "-z", "--others", "--exclude-standard"}, env); });
  auto changed = exec(ctx, top, off, {"diff-files", "-z", "--name-only", "--ignore-submodules=dirty"}, env);
  auto untracked = listed.get();
  std::string paths = TRY(std::move(changed));
  std::string others = TRY(std::move(untracked));
  // A nested repository is listed as its folder; it goes in as one entry, as add does.
  for (auto p : str::split(others, '\0')) {
    if (p.empty()) continue;
    if (p.ends_with('/')) p.pop_back();
    paths += p;
    paths += '\0';
  }
  if (!paths.empty())
    TRY_STATUS(exec(ctx, top, off, {"update-index", "-z", "--add", "--remove", "--stdin"}, env, paths));
  auto tree = TRY(exec(ctx, top, off, {"write-tree"}, env));
  return std::string(str::trim(tree));
}

}  // namespace tolvo::review
