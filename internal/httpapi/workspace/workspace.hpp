#pragma once
// The workspace routes of a thread's folder: the review of an agent's changes whole or turn by
// turn with viewed marks, the pull request's merge and the merged-branch watch, and the git,
// file and project reads and writes that desktop-app sessions get through the daemon.
//
// Lock: snaps_ keeps its own; the watch's pr_at_ is guarded by the hub's tick lock (its only
// caller), sweeping_ is atomic. Nothing here holds a lock across git, gh or the daemon.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/codefolder/codefolder.hpp"
#include "internal/folders/folders.hpp"
#include "internal/httpapi/reply.hpp"
#include "internal/httpapi/required.hpp"
#include "internal/moxel/moxel.hpp"
#include "internal/pair/pair.hpp"
#include "internal/review/review.hpp"
#include "internal/search/search.hpp"
#include "internal/transfer/transfer.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"
#include "lib/net/http.hpp"

namespace tolvo::confirm {
class Store;
}
namespace tolvo::inbox {
class Store;
}
namespace tolvo::filepins {
class Store;
}
namespace tolvo::acp {
class Session;
}

namespace tolvo::httpapi {

class Sessions;
class Guests;
struct Listed;

// ---- texts and paths for phones ----
// A number of a reply as an integer (a fraction cut toward zero); 0 for anything else.
int64_t num(const nlohmann::json& m, const char* key);
// True only for the JSON value true.
bool flag(const nlohmann::json& m, const char* key);
// The text of a daemon's "git:error" reply, never empty.
std::string git_error_text(const nlohmann::json& reply);
// A path as a phone sees it: relative to the worktree when inside it, else its last element.
std::string phone_path(std::string_view raw, std::string_view worktree);
// The last element of a path for display; "" when there is none.
std::string path_base(std::string_view raw);
// The clean relative form of a path under worktree, or none.
std::optional<std::string> diffable_path(std::string_view raw, std::string_view worktree);
// 200 {"unavailable": message}.
void write_unavailable(net::ResponseWriter& w, std::string_view message);
// At most limit bytes of a diff, cut after a line break when one lies inside; true when cut.
std::pair<std::string, bool> cap_diff(std::string_view text, size_t limit);
// The scope of a query: "changes", "uncommitted", "branch", "turn" or "turn:N" (1 to 1000).
std::optional<std::string> review_scope(std::string_view raw);

// ---- the desktop app's git replies as phones see them ----
// Whether a host names this machine: localhost, a name under .localhost, a loopback address.
bool loopback_host(std::string_view host);
// A public http or https link in the parser's form, or "" (user info, another scheme, no host,
// a loopback host).
std::string safe_public_url(std::string_view raw);
// At most 20 distinct safe links of a reply's "urls".
std::vector<std::string> phone_urls(const nlohmann::json& v);
// The status answer: counts over every file, at most 100 rows with display paths.
nlohmann::json project_git(const nlohmann::json& status, std::string_view worktree);
// Whether the status answer shows want as a diffable row.
bool shown_diffable(const nlohmann::json& status, std::string_view worktree, std::string_view want);
// "branch · Clean · 2 ahead" and the like, from a status answer.
std::string status_summary(const nlohmann::json& git);
// The first 7 of 7 to 64 lower-case hexadecimal digits, else "".
std::string short_hash(std::string_view hash);
nlohmann::json project_commits(const nlohmann::json& v);
nlohmann::json project_pr(const nlohmann::json& v);
nlohmann::json project_worktrees(const nlohmann::json& reply);
nlohmann::json project_skills(const nlohmann::json& reply);
nlohmann::json project_rules(const nlohmann::json& reply);
// 16 hexadecimal digits of the SHA-256 of a skill's daemon path.
std::string skill_ref(std::string_view daemon_path);
// At most n code points, and whether there were more.
std::pair<std::string, bool> cap_text(std::string_view s, size_t n);
// The whole of both versions as one diff: " " kept, "-" only in a, "+" only in b.
std::string unified_lines(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The diff a reply holds (a patch, a nested "diff", or the two versions), capped; none when
// it holds none, a version is binary or longer than 400 lines.
std::optional<std::pair<std::string, bool>> diff_text(const nlohmann::json& reply);

// One snapshot task per thread, at most a few at once, each move collapsed into at most one
// queued kind ("end" wins over "start"). Tasks waiting for a place end with the base context.
class SnapBook {
 public:
  using Snap = std::function<void(const std::string& id, const std::string& kind)>;
  SnapBook(Context base, Snap once, int at_once = 2);
  ~SnapBook();
  SnapBook(const SnapBook&) = delete;
  SnapBook& operator=(const SnapBook&) = delete;

  // Returns at once.
  void move(const std::string& id, const std::string& kind);
  // Threads with a task (tests).
  size_t busy() const;

 private:
  void run(std::string id, std::string kind);
  bool take_place();
  void give_place();

  Context base_;
  Snap once_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::string> busy_;  // id → queued kind, "" for none
  int free_;
  Context::Callback on_end_;
  TaskGroup tasks_;
};

// ---- files, code and uploads ----
// The git change marks of the code routes, by thread folder and listed place: callers that
// ask for the same place share one run, and its marks serve for kKeep; at most kRunsPerFolder
// runs go at once in one folder. So a burst of tree calls costs a folder a git run or two, not
// one each.
class MarksBook {
 public:
  using Clock = std::chrono::steady_clock;
  using Run = std::function<codefolder::Marks(const Context&)>;
  static constexpr std::chrono::seconds kKeep{2};
  static constexpr size_t kKept = 16;
  static constexpr int kRunsPerFolder = 2;
  explicit MarksBook(std::function<Clock::time_point()> now = {}) : now_(std::move(now)) {}

  // The marks of real in dir. A run whose context ended is not kept (its waiters run again);
  // a caller whose context ended, before or while it waits, gets no marks and runs nothing.
  codefolder::Marks get(const Context& ctx, const std::string& dir, const std::string& real, const Run& run);
  size_t size() const;

 private:
  struct Kept {
    Clock::time_point at{};
    bool running = false;
    std::optional<codefolder::Marks> marks{};
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  void sweep_locked(Clock::time_point t);
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Kept> kept_;  // [mu_]
  std::map<std::string, int> runs_;                            // [mu_] runs going, by folder
};

// "application/pdf" for a PDF, an image's MIME type by its extension, else "": what is sent whole.
std::string preview_type(std::string_view p);
// Text with each run of bytes that is not UTF-8 as one U+FFFD.
std::string scrub_utf8(std::string_view b);
// One suggested upload place, with the upload rules' refusal when files may not go there.
// A code folder's failure as an answer: a hidden place, a folder for a file, else 404 (folder:
// "That folder is not there.", else "That file is not there.").
void write_code_err(net::ResponseWriter& w, const net::Request& r, const Error& err, bool folder);
nlohmann::ordered_json folder_place(const folders::Places& places, std::string_view kind, std::string_view name,
                                    const std::string& p);

// One row of a thread's Files list.
struct FileRow {
  std::string path, from, status, kind, source;
  std::optional<int64_t> size;
  std::string modified;
  bool artifact = false, pinned = false, hidden = false;
  std::chrono::system_clock::time_point at{};  // the sort time
  std::string op;        // the agent's operation
  bool settled = false;  // the agent's tool call has ended
};
nlohmann::ordered_json to_json(const FileRow& f);

// The last Files list of the 16 threads listed most recently, each serving reads for 2 minutes.
class FilesBook {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr size_t kKept = 16;
  static constexpr std::chrono::seconds kKeep{120};
  explicit FilesBook(std::function<Clock::time_point()> now = {}) : now_(std::move(now)) {}
  void keep(const std::string& id, const std::string& dir, const std::vector<FileRow>& rows);
  std::optional<FileRow> kept(const std::string& id, const std::string& dir, const std::string& path) const;
  size_t size() const;

 private:
  struct Seen {
    Clock::time_point at;
    std::string dir;
    std::map<std::string, FileRow> files;
  };
  Clock::time_point now() const { return now_ ? now_() : Clock::now(); }
  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  std::map<std::string, Seen> seen_;  // [mu_]
};

struct FilesList {
  std::vector<FileRow> files;
  bool truncated = false;
  std::string note;
};

// One candidate of the merged-branch watch.
struct PrCheck {
  std::string id, branch;
};

class Workspace {
 public:
  static constexpr std::string_view kName = "workspace";
  using Clock = std::chrono::system_clock;

  struct Deps {
    std::shared_ptr<Sessions> sessions{};  // thread records and folders; the daemon link
    std::shared_ptr<Guests> guests{};      // the review read and write rules
    Required<std::function<bool(const net::Request&)>, "private_link"> private_link{};  // unset: never
    std::shared_ptr<review::Store> review{};  // unset: 503 no_review, no turns kept
    review::Git git{};
    review::Runner gh{};  // unset: review::gh with git's environment
    std::shared_ptr<confirm::Store> confirms{};  // unset: one of the group's own
    std::shared_ptr<inbox::Store> inbox{};       // unset: the watch does nothing
    Required<std::function<void(const std::string&)>, "restamp"> restamp{};  // the live hub's, when there is one
    Context base = Context::background();  // ends with the bridge
    std::shared_ptr<log::Logger> log{};

    // ---- files, code, pins, uploads and search ----
    folders::Places places{};  // home as HOME names it, and the data folder
    std::shared_ptr<filepins::Store> pins{};       // unset: 503 no_pins, nothing shown pinned
    std::shared_ptr<transfer::Slots> transfers{};  // the bridge's one pair of transfer slots
    Required<std::function<bool(const net::Request&)>, "via_channel"> via_channel{};  // uploads go only this way
    // The direct threads: unset when there is no agent runtime.
    Required<std::function<std::shared_ptr<acp::Session>(const std::string&)>, "acp_session"> acp_session{};
    Required<std::function<std::vector<moxel::Wrote>(const std::string&)>, "acp_wrote"> acp_wrote{};
    Required<std::function<nlohmann::json()>, "acp_rows"> acp_rows{};
    moxel::Settings moxel{};  // where desktop-app transcripts are read
    // A desktop-app transcript (tests); unset: moxel::read_rows.
    std::function<Result<std::shared_ptr<const moxel::Session>>(const Context&, const std::string&)> read_rows{};
  };

  // What the wiring gave, for the start-up check of its required hooks.
  const Deps& deps() const { return deps_; }
  explicit Workspace(Deps deps);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  // ---- review ----
  void review_changes(net::ResponseWriter& w, net::Request& r);
  void review_file(net::ResponseWriter& w, net::Request& r);
  Result<Reply> review_viewed(net::Request& r);
  void review_turns(net::ResponseWriter& w, net::Request& r);
  void merge_write(net::ResponseWriter& w, net::Request& r);

  // ---- the live hub's hooks ----
  void snap_turn(const std::string& id, const std::string& kind);
  // Under the hub's tick lock; starts a sweep at most every 10 minutes.
  void check_merged(const std::vector<nlohmann::json>& rows, Clock::time_point now);
  void settle_merged(const std::vector<PrCheck>& checks);

  // ---- desktop-app sessions through the daemon ----
  void git_status(net::ResponseWriter& w, net::Request& r);
  void git_log(net::ResponseWriter& w, net::Request& r);
  void git_pr(net::ResponseWriter& w, net::Request& r);
  void session_urls(net::ResponseWriter& w, net::Request& r);
  void commit_write(net::ResponseWriter& w, net::Request& r);
  void push_write(net::ResponseWriter& w, net::Request& r);
  void file_diff(net::ResponseWriter& w, net::Request& r);
  void read_file(net::ResponseWriter& w, net::Request& r);
  void worktrees(net::ResponseWriter& w, net::Request& r);
  void skills(net::ResponseWriter& w, net::Request& r);
  void skill_detail(net::ResponseWriter& w, net::Request& r);
  void rules(net::ResponseWriter& w, net::Request& r);

  // ---- a thread's files and code ----
  void session_files(net::ResponseWriter& w, net::Request& r);
  void session_file_read(net::ResponseWriter& w, net::Request& r);
  void session_file_pin(net::ResponseWriter& w, net::Request& r);
  void code_tree(net::ResponseWriter& w, net::Request& r);
  void code_read(net::ResponseWriter& w, net::Request& r);
  void code_write(net::ResponseWriter& w, net::Request& r);
  void code_find(net::ResponseWriter& w, net::Request& r);
  FilesList list_files(const Context& ctx, const std::string& id, const nlohmann::json& raw, const std::string& dir);
  std::pair<bool, bool> pin_state(const std::string& id, const std::string& path) const;
  FilesBook& files_book() { return files_; }

  // ---- uploads ----
  void file_upload(net::ResponseWriter& w, net::Request& r);
  void upload_places(net::ResponseWriter& w, net::Request& r);
  void upload_folders(net::ResponseWriter& w, net::Request& r);

  // ---- search ----
  void search(net::ResponseWriter& w, net::Request& r);
  // The transcript index, made on the first call.
  std::shared_ptr<search::Index> search_index();
  // Search places free now (tests).
  int search_places() {
    std::lock_guard lock(search_mu_);
    return search_free_;
  }

  // The gate of every route that sends a file's content: false after a refusal was written.
  bool secret_content(net::ResponseWriter& w, const net::Request& r, std::string_view rel) const;
  const review::Git& git() const { return deps_.git; }

 private:
  struct Target {
    nlohmann::json record;
    std::string dir;
  };
  std::optional<Target> review_target(net::ResponseWriter& w, net::Request& r);
  // The folder, the scope's two trees and the files between them, or the answer was written
  // (in the file view's form when path is given).
  struct Scoped {
    std::string dir, from, to;
    std::vector<review::File> files;
  };
  std::optional<Scoped> scope_files(net::ResponseWriter& w, net::Request& r, const std::string& scope,
                                    const std::string* path);
  std::vector<std::string> review_bases(const Context& ctx, const nlohmann::json& record, const std::string& dir) const;
  bool not_git(const Context& ctx, const std::string& dir) const;
  bool read_guard(net::ResponseWriter& w, const net::Request& r) const;
  bool write_guard(net::ResponseWriter& w, const net::Request& r) const;
  // A daemon git call's reply, or the text to show instead (a git failure); none after a
  // failure of the link was answered.
  struct GitReply {
    nlohmann::json reply;
    std::optional<std::string> unavailable;
  };
  std::optional<GitReply> git_call(net::ResponseWriter& w, net::Request& r, const nlohmann::json& req);
  // The session's git status from the daemon, or none after answering why there is none.
  struct Shown {
    nlohmann::json status;
    std::string worktree;
  };
  std::optional<Shown> shown_status(net::ResponseWriter& w, net::Request& r, const nlohmann::json& record);
  void add_gh(const Context& ctx, const nlohmann::json& record, const std::string& branch, nlohmann::json& out);
  bool real_place_secret(const Context& ctx, const nlohmann::json& record, const std::string& path) const;
  void project_list(net::ResponseWriter& w, net::Request& r, const char* kind, nlohmann::json (*rows)(const nlohmann::json&));
  void snap_once(const std::string& id, const std::string& kind);
  // The thread's record, asked for at most 10 s.
  Result<nlohmann::json> lookup_briefly(const std::string& id);
  const review::Runner& gh() const { return gh_; }
  log::Logger& logger() const;

  // ---- files and code ----
  bool owner_only(net::ResponseWriter& w, const net::Request& r) const;
  // The thread's record and folder, or the answer was written (empty plus "unavailable" for a
  // thread without a folder here).
  std::optional<Target> folder_target(net::ResponseWriter& w, net::Request& r, nlohmann::json empty);
  std::optional<codefolder::Folder> code_open(net::ResponseWriter& w, const net::Request& r, const std::string& dir) const;
  bool private_link(const net::Request& r) const { return deps_.private_link && deps_.private_link(r); }
  size_t code_cap(const net::Request& r) const;
  void write_whole(net::ResponseWriter& w, const net::Request& r, int fd, int64_t size, nlohmann::ordered_json out,
                   const std::string& mime) const;
  void save_code(net::ResponseWriter& w, const net::Request& r, const codefolder::Folder& c, const std::string& rel,
                 const std::string& base, std::string_view data, bool guarded);
  std::vector<FileRow> mark_pins(const std::string& id, const std::string& dir, std::vector<FileRow> rows) const;
  Result<std::vector<review::File>> git_changed(const Context& ctx, const nlohmann::json& raw, const std::string& dir) const;
  Result<std::vector<moxel::Wrote>> agent_wrote(const Context& ctx, const std::string& id) const;
  std::optional<FileRow> listed_file(const Context& ctx, const std::string& id, const nlohmann::json& raw,
                                     const std::string& dir, const std::string& p);

  // ---- uploads ----
  std::optional<pair::Identity> upload_gate(net::ResponseWriter& w, const net::Request& r) const;
  std::string upload_home() const;
  std::vector<nlohmann::ordered_json> session_places(const net::Request& r, const nlohmann::json& raw);

  // ---- search ----
  struct Prepared;
  using Names = std::shared_ptr<const std::map<std::string, std::string>>;
  std::shared_ptr<const Prepared> prepare(const std::shared_ptr<const std::vector<Listed>>& listing, int64_t gen,
                                          const Names& names);
  struct DirectFound {
    nlohmann::json row;
    std::vector<search::PreparedField> fields;
    search::Meta meta;
  };
  std::vector<DirectFound> acp_search_rows(const net::Request& r);
  // A held search place (given back when the last copy goes), or none after 2 s or when the
  // caller went away.
  std::optional<std::shared_ptr<void>> search_slot(const Context& ctx);
  Result<moxel::TranscriptFile> chat_file(const std::string& id) const;
  Result<std::shared_ptr<const moxel::Session>> chat_read(const Context& ctx, const std::string& id) const;

  const Deps deps_;
  FilesBook files_;
  MarksBook marks_;
  std::mutex search_mu_;
  std::condition_variable search_cv_;
  int search_free_ = 2;                    // [search_mu_]
  std::shared_ptr<const Prepared> prep_;   // [search_mu_]
  std::shared_ptr<search::Index> index_;  // [search_mu_]
  Context life_;  // the base's child, ended with the group
  review::Runner gh_;
  std::shared_ptr<confirm::Store> confirms_;
  Clock::time_point pr_at_{};  // the hub's tick lock
  std::atomic<bool> sweeping_{false};
  TaskGroup sweeps_;
  std::unique_ptr<SnapBook> snaps_;
};

}  // namespace tolvo::httpapi
