#pragma once
// Git in folders agents have worked in, without running anything the folder configures
// (filters, hooks, fsmonitor, external diffs): status and change lists, private-index
// snapshots of the work tree, the review store of turns and viewed marks, and pull requests
// through gh.
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/log/log.hpp"

namespace tolvo::review {

// git's id of the empty tree: where a range starts from nothing.
inline constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

inline const Error ErrScope = Error::sentinel("review: no such scope here");
inline const Error ErrNoRepo = Error::sentinel("review: not in a git repo");
inline const Error ErrNoGH = Error::sentinel("review: gh is not available");
inline const Error ErrNoPR = Error::sentinel("review: no pull request");

// One changed file between two trees.
struct File {
  std::string path = {};  // the new path of a rename or copy
  std::string from = {};  // the old path of a rename or copy
  std::string status = {};  // git's one-letter kind of change
  int adds = 0, dels = 0;
  bool binary = false;
  std::string blob = {};  // the new content's id; empty for a deletion
  bool operator==(const File&) const = default;
};

// One entry of a folder's porcelain status, paths relative to the folder.
struct Change {
  std::string path = {};
  std::string from = {};  // empty when none, or when it lies outside the folder
  std::string code = {};  // the two status columns, spaces kept
  bool operator==(const Change&) const = default;
};

template <class T>
struct Listing {
  std::vector<T> items = {};
  bool cut = false;  // git had more than the limit; the entries that came whole are kept
};

// environ without the variables that would point git elsewhere than the folder it is run in, or
// add to what it reads and runs: the repository, work tree, index and object folders
// (GIT_DIR, GIT_WORK_TREE, GIT_INDEX_FILE, ...), every GIT_CONFIG* entry, the ceiling of the
// repository search, the program folder and the external diff.
std::vector<std::string> git_environ(std::vector<std::string> environ);

// Runs git hardened in any folder. environ is the environment children start from (the
// bridge's own), less what git_environ drops; git gets four fixed entries after it. The
// temporary folder of snapshots is environ's TMPDIR, else /tmp.
class Git {
 public:
  explicit Git(std::vector<std::string> environ = {}) : environ_(git_environ(std::move(environ))) {}

  std::chrono::milliseconds timeout = std::chrono::seconds(20);

  // git's standard output; failures read "git <word>: <why>: <git's standard error>".
  Result<std::string> run(const Context& ctx, const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {}) const;
  // At most limit bytes; more is no failure but cut, and git is stopped.
  Result<std::pair<std::string, bool>> run_capped(const Context& ctx, const std::string& dir, size_t limit,
                                                  const std::vector<std::string>& args) const;
  // The "-c" words that switch off every content filter dir's configuration names.
  std::vector<std::string> no_filters(const Context& ctx, const std::string& dir) const;

  // The tree git would commit from dir's whole work tree after staging every change, made
  // through a private index: the repository's index, HEAD and branches stay as they are.
  Result<std::string> snapshot(const Context& ctx, const std::string& dir) const;
  // The same without seeding from the repository's index (slower; the same tree).
  Result<std::string> snapshot_unseeded(const Context& ctx, const std::string& dir) const;

  Result<std::string> root(const Context& ctx, const std::string& dir) const;
  // Empty without a commit or a repository.
  std::string head_tree(const Context& ctx, const std::string& dir) const;
  // The merge base's tree with the first base that works; ErrScope when none does.
  Result<std::string> merge_base(const Context& ctx, const std::string& dir, const std::vector<std::string>& bases) const;
  // The remote's default branch when known, then origin/main, main, origin/master, master.
  std::vector<std::string> default_base(const Context& ctx, const std::string& dir) const;
  // Everything the branch changed, uncommitted work included: (base tree or "", snapshot).
  Result<std::pair<std::string, std::string>> changes_range(const Context& ctx, const std::string& dir,
                                                            const std::vector<std::string>& bases) const;
  Result<std::vector<File>> files(const Context& ctx, const std::string& dir, std::string a, const std::string& b) const;
  // One path's unified diff between trees; a rename is diffed by both its paths when from is
  // given. ErrScope for a path that may not be diffed.
  Result<std::string> diff(const Context& ctx, const std::string& dir, std::string a, const std::string& b,
                           const std::string& path, const std::string& from = {}) const;
  // dir's porcelain status (or one path's under it); ErrNoRepo outside a repository.
  Result<Listing<Change>> status_in(const Context& ctx, const std::string& dir, const std::string& path,
                                    size_t limit) const;
  // Tracked and untracked, not ignored files under dir, relative to it.
  Result<Listing<std::string>> list_files(const Context& ctx, const std::string& dir, size_t limit) const;
  // `git status --short`, and whether dir is in a work tree.
  std::pair<std::string, bool> status_short(const Context& ctx, const std::string& dir) const;

  // The temporary folder snapshots put their private index in.
  std::filesystem::path temp_dir() const;
  const std::vector<std::string>& environ() const { return environ_; }

 private:
  using Words = std::vector<std::string>;
  Result<std::string> snapshot_with(const Context& ctx, const std::string& dir, bool seed) const;
  Result<std::string> repo_prefix(const Context& ctx, const std::string& dir) const;
  // Each operation asks for the filters once, beside its first step where it can; off is what
  // it got. Commands that read no work-tree file and write no index (rev-parse, merge-base,
  // symbolic-ref, diff-tree between two trees) run with none: no filter can run there.
  std::future<Words> no_filters_async(const Context& ctx, const std::string& dir) const;
  Result<std::string> exec(const Context& ctx, const std::string& dir, const Words& off, const Words& args,
                           const Words& env = {}, std::string_view input = {}) const;
  Result<std::pair<std::string, bool>> exec_capped(const Context& ctx, const std::string& dir, const Words& off,
                                                   size_t limit, const Words& args) const;
  Words argv(const std::string& dir, const Words& off, const Words& args) const;
  std::vector<std::string> environ_;
};

// Parsers of git's -z outputs.
std::vector<File> parse_raw(std::string_view raw);
struct Count {
  int adds = 0, dels = 0;
  bool binary = false;
};
std::map<std::string, Count> parse_numstat(std::string_view raw);
std::vector<Change> parse_status(std::string_view raw, std::string_view prefix);
// The filter names of `git config -z --get-regexp ^filter\.` output, each once, first first.
std::vector<std::string> filter_names(std::string_view raw);
// The command word of a git argument list: the first word past -C and -c pairs.
std::string command_word(const std::vector<std::string>& argv);

// One agent turn: the work tree's trees at its start and end ("" while it runs).
struct Turn {
  std::string before = {};
  std::string after = {};
  std::string at = {};  // RFC 3339 to the second, UTC
  bool operator==(const Turn&) const = default;
};

inline constexpr size_t kMaxTurns = 50;

// Turns and viewed marks per thread, in "review.json" of the data folder.
class Store {
 public:
  // Never fails: a missing or unreadable file gives an empty store, replaced at the next save;
  // a damaged one is set aside first (files::open_stored, warned on log).
  static std::shared_ptr<Store> open(const std::filesystem::path& dir, log::Logger& log = *log::default_logger());

  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

  void turn_started(const std::string& id, const std::string& tree);
  void turn_ended(const std::string& id, const std::string& tree);
  // The closed turns, oldest first.
  std::vector<Turn> turns(const std::string& id);
  // An empty blob or on false removes the mark.
  void set_viewed(const std::string& id, const std::string& path, const std::string& blob, bool on);
  bool viewed(const std::string& id, const std::string& path, const std::string& blob);
  // The two trees of a scope: "uncommitted", "changes" (or ""), "branch", "turn", "turn:N".
  Result<std::pair<std::string, std::string>> range(const Context& ctx, const Git& git, const std::string& id,
                                                    const std::string& dir, const std::string& scope,
                                                    const std::vector<std::string>& bases);

  const std::filesystem::path& path() const { return path_; }
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

 private:
  struct Session {
    std::vector<Turn> turns;
    std::map<std::string, std::string> viewed;
  };
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}
  // Takes up the file's records; false when it is not the store's file.
  bool take(const std::string& data);
  Session& get(const std::string& id);
  Status save_locked();
  std::string stamp() const;

  std::filesystem::path path_;
  std::mutex mu_;
  std::map<std::string, Session> sessions_;
};

// ---- pull requests through gh ----

// Runs a command in dir: its standard output or the failure.
using Runner = std::function<Result<std::string>(const Context& ctx, const std::string& dir,
                                                 const std::vector<std::string>& args)>;
// gh on environ's PATH with environ, 15 s at most; ErrNoGH when missing or signed out,
// ErrNoPR when the branch has none.
Runner gh(std::vector<std::string> environ);

struct Check {
  std::string name = {};
  std::string state = {};  // pass, fail, pending, skipped
  std::string url = {};
  bool operator==(const Check&) const = default;
};
struct PR {
  int number = 0;
  std::string url = {}, title = {};
  std::string state = {}, mergeable = {};  // gh's own upper-case words
  bool draft = false;
  std::vector<Check> checks = {};
  bool operator==(const PR&) const = default;
};

// The pull request whose head is branch; none when there is none.
Result<std::optional<PR>> read_pr(const Context& ctx, const Runner& run, const std::string& dir,
                                  const std::string& branch);
// method: "merge", "rebase" or "squash".
Status merge(const Context& ctx, const Runner& run, const std::string& dir, int number, const std::string& method);
// A check's state word from gh's status and conclusion.
std::string fold(std::string_view status, std::string_view conclusion);

// As phones read them: {"path", "from"?, "status", "adds", "dels", "binary"?, "blob"} and
// {"number", "url", "title", "state", "mergeable", "draft", "checks": [{"name", "state", "url"?}]}.
nlohmann::ordered_json json_of(const File& f);
nlohmann::ordered_json json_of(const PR& pr);

}  // namespace tolvo::review
