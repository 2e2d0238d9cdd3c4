#pragma once
// The bridge's one sandbox manager: each session's box (a container with a Linux desktop) on
// Docker or Apple's container tool, the runtime it finds and keeps, the one runner every runtime
// command goes through, the keep list, the image, and the agents' tool server in the box.
//
// Every method body lives in the .cpp of its area; each area's private members sit in a block
// of their own below.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/boxes.hpp"
#include "internal/sandbox/image_tree.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/event.hpp"
#include "lib/base/tasks.hpp"
#include "lib/log/log.hpp"

namespace tolvo::screen {
class Desktop;
}

namespace tolvo::sandbox {

using Clock = std::chrono::system_clock;

// ---- package errors ----
inline const Error ErrNoRuntime = Error::sentinel("sandbox: no container runtime");
inline const Error ErrEngineDown = Error::sentinel("sandbox: docker's engine is not running");
inline const Error ErrBadId = Error::sentinel("sandbox: bad session id");
inline const Error ErrNotRunning = Error::sentinel("sandbox: not running");
inline const Error ErrTooMuch = Error::sentinel("sandbox: the sandbox sent more than was asked for");
inline const Error ErrNoImage = Error::sentinel("sandbox: no image yet");
// Fails every method another area has not built yet.
inline const Error ErrNotBuilt = Error::sentinel("sandbox: not built");

inline constexpr auto kIdleStop = std::chrono::minutes(30);
inline constexpr auto kAgentWindow = std::chrono::seconds(45);
inline constexpr auto kReadyWait = std::chrono::seconds(45);
inline constexpr auto kServiceWait = std::chrono::minutes(3);

// The operating system and processor the bridge was built for ("darwin"/"linux",
// "arm64"/"amd64"); tests replace them to walk the Mac's branches.
extern std::string host_os;
extern std::string host_arch;
// The host's CPU count; replaceable.
extern std::function<int()> host_cpus;

// ---- runtime and runner ----

// The runtime in use.
struct Runtime {
  std::string name;  // "container" or "docker"
  std::string bin;   // absolute path of its program
  bool operator==(const Runtime&) const = default;
};

// Runs one runtime command (program path first) under ctx; its standard output, or the tail
// of its standard error as the failure.
using Runner = std::function<Result<std::string>(const Context& ctx, const std::vector<std::string>& argv)>;

// The default runner.
Result<std::string> run(const Context& ctx, const std::vector<std::string>& argv);
// A program's absolute path on the search path or in the fixed folders, "" when not found.
std::string look(const std::string& name);
// A usable runtime, preferring the stored choice ("docker", "container" or "").
Result<Runtime> find_preferring(const Context& ctx, const Runner& runner, const std::string& preferred);

// ---- names ----

// "tolvo-sbx-" and the session id without "-", lower case, cut to 20 bytes.
std::string name_for(std::string_view session);
// The earlier product's name of the same container: "pelk-sbx-" and the same 20 characters.
std::string legacy_name_for(std::string_view session);
// Whether a session id is 1 to 81 ASCII letters, digits and "-", not starting with "-".
bool valid_session(std::string_view session);

// The in-box program names of a container (the older set for "pelk-sbx-" names).
struct ToolNames {
  std::string_view desk, desktop_mcp, control;
};
const ToolNames& tools_for(std::string_view container);

// ---- container list, status, setup (JSON records) ----

// One labelled container as the runtime lists it.
struct ListRow {
  std::string name, session;
  bool keep = false, running = false;
  std::string bridge;
  bool operator==(const ListRow&) const = default;
};
std::vector<ListRow> parse_list(const Runtime& rt, std::string_view out);
// The runtime's list command.
std::vector<std::string> list_argv(const Runtime& rt);

// One row of the sandbox list.
struct Listed {
  std::string session, state;
  bool keep = false;
  std::vector<std::string> watching;
  std::string reason;
};

// Whether a runtime and the image are ready.
struct Setup {
  std::string runtime, service, docker, image;
  double progress = 0;
  int64_t download = 0;
  bool want = false;
  std::string note;
};

// One row of the runtime choices.
struct RuntimeChoice {
  std::string id;
  bool supported = false;
  std::string why;
  bool installed = false, running = false, recommended = false, chosen = false;
  int64_t size = 0;
  bool operator==(const RuntimeChoice&) const = default;
};

// Progress of a runtime installation.
struct Install {
  std::string runtime, step;
  double progress = 0;
  std::string note;
  bool operator==(const Install&) const = default;
};

// ---- resources ----

struct Resources {
  int cpus = 0;
  int64_t memory = 0;  // bytes
  bool operator==(const Resources&) const = default;
};
struct FitProbe {
  std::string bin;  // runtime name, space, program path
  std::chrono::steady_clock::time_point at{};
  Resources have;
};
// Bytes of a memory size such as 2G, 512MB or 1073741824; 0 when it is none.
int64_t parse_memory(std::string_view text);
// The CPUs and memory to request within what the runtime has.
std::pair<int, std::string> fit_to(int cpus, const std::string& mem, const Resources& have);
// Docker's "update" of an existing container to the fitted values; nullopt elsewhere.
std::optional<std::vector<std::string>> update_argv(const Runtime& rt, const std::string& name, int cpus,
                                                    const std::string& mem, const Resources& have);
// The low-memory warning, or "".
std::string low_memory(const Resources& have);
Resources read_docker_info(std::string_view out);
Resources probe(const Context& ctx, const Runner& runner, const Runtime& rt);

// ---- explanations ----

// The one short sentence a box keeps for a failed runtime command; "" when nothing is shown.
std::string explain(std::string_view runtime_name, const std::optional<Error>& err);
bool about_sign_in(std::string_view line);
std::string clip_reason(std::string_view text);

// ---- runtime choice probes ----

bool answers(const Context& ctx, const Runner& runner, const std::vector<std::string>& argv);
bool answers_running(const Context& ctx, const Runner& runner, const std::string& bin);
int mac_major(const Context& ctx, const Runner& runner);
// Docker Desktop's download size for this processor.
int64_t docker_size();

// ---- image and its base archive (image area) ----

struct ArchivePart {
  int64_t size = 0;
  std::string sha256;
};
struct BaseArchive {
  std::string file;
  int64_t size = 0;
  std::string sha256;
  std::vector<ArchivePart> parts;
};
// A published archive of the base image and the origin it is fetched from.
struct Published {
  std::string origin;
  BaseArchive archive;
};
// The lookup the serve wiring gives as the manager's `published`.
std::optional<Published> published_base(const std::string& base_ref);
// The layer image reference of the embedded image files.
std::string image_tag();

// One start of Docker Desktop.
struct DockerStart {
  Event done;
  bool up = false;  // set before done fires
};

// ---- the box ----

// One session's sandbox. Every field is read and written under the manager's lock.
struct Box {
  std::string session;
  std::string name;   // the container's name
  std::string state;  // "preparing", "starting", "running", "stopped", "failed"
  std::string message, reason;
  bool keep = false;
  std::shared_ptr<screen::Desktop> desktop;
  Clock::time_point used_at{}, tool_at{};
  std::shared_ptr<Event> ready;  // fired when the current bring-up ends
  bool theirs = false;           // the container belongs to another bridge
  // The runtime that brought the box up or found its container; ending uses it when the
  // manager has none chosen (after a new choice or a restart of the runtime).
  std::optional<Runtime> rt;
};

// ---- the manager ----

class Manager : public Boxes {
 public:
  // Set by the owner before use.
  std::shared_ptr<log::Logger> log;                      // the default logger when unset
  std::function<Result<Runtime>(const Context&)> find;   // replaces the whole discovery
  Runner run;                                            // unset: sandbox::run
  int cpus = 0;                                          // 0 or less: the fit's default
  std::string memory;                                    // empty: the fit's default
  std::function<void()> on_change;
  std::string dir;  // the data folder; empty: nothing is stored
  std::function<std::string()> name;  // the computer's name for messages
  std::function<std::optional<Published>(const std::string& base_ref)> published;
  // The serve context: bring-ups and builds run under it, never under a request's.
  Context base = Context::background();
  // Runs each background task of the manager (the bridge's diagnostics guard); unset: plainly.
  TaskGroup::Wrap guard;

  Manager() = default;
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // ---- Boxes ----
  Status status(const std::string& session) override;
  ::tolvo::Status start(const Context& ctx, const std::string& session, bool keep) override;
  ::tolvo::Status stop_as(const Context& ctx, const std::string& session, bool save) override;
  ::tolvo::Status end(const Context& ctx, const std::string& session, bool remove) override;
  ::tolvo::Status set_keep(const std::string& session, bool keep) override;
  BoxView box(const std::string& session) override;
  void touch(const std::string& session) override;
  void reap(const Context& ctx, Clock::time_point now, const std::function<bool(const std::string&)>& busy) override;
  Result<std::string> put(const Context& ctx, const std::string& session, const std::string& name,
                          const std::string& data) override;
  Result<std::vector<File>> files(const Context& ctx, const std::string& session) override;
  Result<std::string> get(const Context& ctx, const std::string& session, const std::string& path) override;

  // ---- names, ownership, bookkeeping ----
  bool owns(const std::string& label) const;
  void tool_used(const std::string& session);
  // The running box of the session, or nullptr.
  std::shared_ptr<Box> running_box(const std::string& session);
  // Whether a running box's container still runs; marks the box stopped when it does not.
  bool still_runs(const Context& ctx, const std::shared_ptr<Box>& b);

  // ---- bring-up ----
  // Starts the box when it is not running and waits until it is; ctx bounds only the wait.
  Result<std::shared_ptr<Box>> ready(const Context& ctx, const std::string& session);
  std::vector<std::string> run_argv(const Runtime& rt, const std::string& name, const std::string& session, bool keep,
                                    const std::string& image, int cpus, const std::string& mem) const;

  // ---- list and status ----
  std::vector<Listed> list();
  std::string runtime_name(const Context& ctx);
  Setup setup(const Context& ctx);

  // ---- keep list and endings ----
  ::tolvo::Status stop(const Context& ctx, const std::string& session) { return end(ctx, session, false); }
  ::tolvo::Status remove(const Context& ctx, const std::string& session) { return end(ctx, session, true); }
  void clean(const Context& ctx);
  // Ends every running box, then the manager's own tasks.
  void close(const Context& ctx);

  // ---- resources and the RDP gateway ----
  struct Fit {
    int cpus = 0;
    std::string mem;
    Resources have;
  };
  Fit fitted(const Context& ctx, const Runtime& rt, int cpus, const std::string& mem);
  Resources resources(const Context& ctx, const Runtime& rt);
  void forget_fit();
  // A ready runtime and the image tag, the image made when missing.
  Result<std::pair<Runtime, std::string>> prepare(const Context& ctx);

  // ---- runtime choice ----
  ::tolvo::Status use(const std::string& id);
  std::vector<RuntimeChoice> choices(const Context& ctx);
  std::string why(const Error& err) const;
  std::string chosen() const;
  // The runtime to use; with setup it may start Apple's container service.
  Result<Runtime> runtime(const Context& ctx, bool setup);
  Result<Runtime> runtime_for(const Context& ctx);
  void forget_runtime();

  // ---- image (image area) ----
  // The image files the builds and tags use: the embedded tree, or a small one in tests.
  std::span<const TreeFile> tree = image_tree();
  ::tolvo::Status build(const Context& ctx);
  void preload(const Context& ctx);
  ::tolvo::Status remove_image(const Context& ctx);
  bool wanted() const;
  void set_want(bool on);

  // ---- runtime start and installs (image area) ----
  void activate(const Context& ctx, const std::string& id);
  ::tolvo::Status install_runtime(const Context& ctx, const std::string& id);
  Install installing();

  // ---- tool server (tools area) ----
  // The tool server's command line inside the box; empty when no runtime is known yet.
  std::vector<std::string> tool_argv(const Box& box, const std::string& kind);

 private:
  friend struct ManagerTest;

  std::shared_ptr<log::Logger> logger() const;
  Runner runner() const;
  // Calls on_change; never under the lock.
  void changed();
  std::string computer() const;

  // ---- bring-up ----
  void bring_up(const Context& ctx, std::shared_ptr<Box> box);
  void fail_box(const std::shared_ptr<Box>& box, const std::string& message, const std::string& reason,
                const std::optional<Error>& err);
  // The image reference, the image made ready (step 2 of a bring-up).
  virtual Result<std::string> image_step(const Context& ctx, const Runtime& rt);
  ::tolvo::Status wait_browser(const Context& ctx, const Runtime& rt, const std::string& name,
                               std::chrono::milliseconds wait);
  void hand_over(const Runtime& rt, const std::string& name, bool on);
  // Removes this bridge's container of that name when it is not running (a failed run's).
  void drop_unstarted(const Runtime& rt, const std::string& name);
  std::shared_ptr<screen::Desktop> make_desktop(const Runtime& rt, const std::string& name);
  bool start_service(const Context& ctx);

  // ---- keep list ----
  std::map<std::string, bool>& kept_locked();
  ::tolvo::Status write_kept_locked();
  ::tolvo::Status rm(const Context& ctx, const Runtime& rt, const std::string& name);
  void forget_runtime_locked();
  bool opens_docker(const Error& err) const;

  // ---- image (image area) ----
  ::tolvo::Status ensure_image(const Context& ctx, const Runtime& rt, const std::string& tag, bool build);
  bool has_image(const Context& ctx, const Runtime& rt, const std::string& ref);
  Result<bool> prepare_image(const Context& ctx, const Runtime& rt, const std::string& tag, bool build);
  ::tolvo::Status build_from(const Context& ctx, const Runtime& rt, const std::string& ref,
                             const std::vector<std::string>& names, const std::vector<std::string>& args);
  Result<std::string> build_context(const std::vector<std::string>& names);
  void build_line(std::string_view line);
  bool adopt_legacy_base(const Context& ctx, const Runtime& rt, const std::string& base);
  std::string image_state();
  void set_image(const std::string& state);
  void note_image(const std::string& note);
  std::pair<std::set<std::string>, bool> images_in_use(const Context& ctx, const Runtime& rt);
  void drop_old_images(const Context& ctx, const Runtime& rt, const std::string& keep);
  std::optional<Published> lookup_published(const std::string& base_ref);
  // Called with the manager's lock held (the setup report): takes no lock itself.
  int64_t download_size();
  ::tolvo::Status ready_base(const Context& ctx, const Runtime& rt, const std::string& base);
  ::tolvo::Status download_base(const Context& ctx, const Runtime& rt, const std::string& base,
                                const std::string& origin, const BaseArchive& archive);
  ::tolvo::Status load(const Context& ctx, const Runtime& rt, const std::string& archive_path);
  std::string cache_dir();
  void set_progress(int64_t done, int64_t total);
  bool start_docker(const Context& ctx);
  void open_docker(const Context& ctx, std::shared_ptr<DockerStart> start);
  bool wait_docker(const Context& ctx);
  void set_install(const Install& record);
  std::string downloads();
  ::tolvo::Status fetch_to(const Context& ctx, const std::string& url, const std::string& path, int64_t size,
                           const std::string& id);
  ::tolvo::Status install_apple(const Context& ctx);
  ::tolvo::Status install_docker(const Context& ctx);

  // ---- files (tools area) ----
  Result<std::vector<std::string>> exec_in(const std::string& session, const std::vector<std::string>& argv);

  // ---- state: manager core ----
  mutable std::mutex mu_;
  std::optional<Runtime> rt_;
  std::map<std::string, std::shared_ptr<Box>> boxes_;
  Clock::time_point miss_at_{};
  std::string service_;
  std::shared_ptr<Event> service_done_;
  std::optional<std::map<std::string, bool>> kept_;
  std::optional<FitProbe> fit_;
  // Ended by close(): the bring-ups and other background work of the manager.
  Context life_ = Context::background();
  bool life_made_ = false;
  TaskGroup tasks_;
  Context life();
  // Starts a background task of the manager under guard.
  void spawn(std::string name, std::function<void()> task);

  // ---- state: image area ----
  std::shared_ptr<Event> building_;
  bool built_ = false;
  std::optional<Error> build_err_;
  std::string image_;
  int64_t done_ = 0, total_ = 0;
  std::string image_note_;
  std::shared_ptr<DockerStart> docker_;
  Clock::time_point docker_failed_{};
  Install install_;
};

}  // namespace tolvo::sandbox
