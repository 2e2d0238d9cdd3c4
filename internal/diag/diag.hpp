#pragma once
// Problem reports: panics, crashes, failed agents and the companion's reports, their redaction,
// the recorder that turns a crash into a report at the next start, and the consented queue.
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/net/http.hpp"

namespace tolvo::diag {

namespace fs = std::filesystem;

// ---- the report record ----

struct Exception {
  std::optional<int64_t> type;    // exception type number (companion reports)
  std::optional<int64_t> code;    // exit status of an agent, or exception code
  std::optional<int64_t> signal;  // signal that ended the process
  std::string name;               // short, normalised description
  bool operator==(const Exception&) const = default;
};

struct Frame {
  std::string binary;  // UUID of the binary image (companion reports)
  std::string name;    // function or symbol name
  int64_t offset = 0;  // offset into the binary's text segment (companion reports)
  std::string file;    // "base.cpp:12" (bridge reports)
  bool operator==(const Frame&) const = default;
};

struct Report {
  int64_t v = 0;
  std::string source;     // "bridge" or "companion"
  std::string kind;       // "panic", "fatal", "agent", "crash", "hang", "cpu", "disk", "launch"
  std::string signature;  // 64 lowercase hex characters
  std::string version;
  std::string build;
  std::string os;
  std::string device;
  std::optional<Exception> exception;
  std::string reason;
  std::string agent;
  std::string tail;
  std::vector<Frame> frames;  // innermost first
  std::string stack;          // raw JSON of a companion call-stack tree, embedded as is
  int64_t count = 0;
  int64_t at = 0;  // milliseconds since the Unix epoch
  bool operator==(const Report&) const = default;
};

// The compact JSON form: keys in record order, empty optional keys left out, <, >, &, U+2028
// and U+2029 as \u escapes, invalid UTF-8 as \ufffd.
std::string to_json(const Report& r);
// Reads a report back; unknown keys are ignored.
Result<Report> parse_report(std::string_view json);

// Version, OS and device of every report the bridge makes about itself.
struct Info {
  std::string version;
  std::string os;
  std::string device;
};

// SHA-256 over kind, "\n", exception and the first 8 frames each followed by "\n"; lowercase hex.
std::string signature(std::string_view kind, std::string_view exception, const std::vector<std::string>& frames);
// This machine: OS name and version (macOS: its product version; Linux: /etc/os-release, else
// uname), machine model (macOS only) and the architecture's short name ("amd64", "arm64").
Info describe(std::string_view version);

// Hides whatever could identify the user, the machine, projects or secrets; at most max bytes,
// never splitting a UTF-8 sequence. Never fails.
std::string redact(std::string_view text, size_t max);

// ---- reports from panics, crashes and agents ----

// A panic caught in flight: v is the exception, stack the stack text of the failing thread.
Report from_panic(const std::exception_ptr& v, std::string_view stack, const Info& info, int64_t at);
// A panic whose value is plain text (e.g. a message caught at a request boundary).
Report from_panic_text(std::string_view text, std::string_view stack, const Info& info, int64_t at);
// The crash output an earlier run left; nullopt when it holds no report to make.
std::optional<Report> parse_crash(std::string_view out, const Info& info, int64_t at);

// How an agent process ended, as the wait for it reported. An absent wait status means the
// failure carried no process state (the agent ended some other way).
struct AgentEnd {
  std::optional<int> wait_status;  // the raw waitpid() status
  static AgentEnd exited(int code) { return {code << 8}; }
  static AgentEnd killed(int sig) { return {sig & 0x7f}; }
  static AgentEnd other() { return {}; }
  // From an exit code (-1 when none) and the ending signal (0 when none), as lib/proc reports them.
  static AgentEnd from_exit(int code, int signal) {
    if (signal > 0) return killed(signal);
    if (code >= 0) return exited(code);
    return {0x7f};  // neither: a stopped process
  }
};
Report agent_report(std::string_view name, const AgentEnd& end, std::string_view stderr_tail, const Info& info,
                    int64_t at);

// The companion's report body, checked, redacted and clipped again.
inline const Error ErrTooLarge = Error::sentinel("diag: the report is too large");
inline const Error ErrNotCompanion = Error::sentinel("diag: not a companion report");
Result<Report> clean_companion(std::string_view raw);

// ---- the consented queue ----

inline constexpr size_t MaxQueued = 32;
inline constexpr size_t MaxReport = 49152;
inline const Error ErrNoSignature = Error::sentinel("diag: a report needs a signature");

struct Outgoing {
  std::string id;    // first 16 characters of the signature
  std::string body;  // the report's compact JSON
};

// What the relay link reads from the queue.
class ReportBox {
 public:
  virtual ~ReportBox() = default;
  virtual void done(std::string_view id) = 0;
  virtual std::vector<Outgoing> due(int n) = 0;
};

// Reports wait in the diagnostics folder until the owner consents and the relay delivers them.
class Queue : public ReportBox {
 public:
  explicit Queue(fs::path dir);
  static std::shared_ptr<Queue> open(fs::path dir) { return std::make_shared<Queue>(std::move(dir)); }

  // Run after each successful add, outside the lock, on the adding thread.
  void on_add(std::function<void()> fn);
  // Stores r, or merges it into the queued report of the same signature.
  Status add(Report r);
  // Up to n valid reports, oldest first; empty unless the answer is "allowed".
  std::vector<Outgoing> due(int n) override;
  // Forgets one report.
  void done(std::string_view id) override;
  bool allowed();
  bool answered();
  // Records the owner's answer; "not allowed" also deletes every queued report.
  Status set_allowed(bool on);
  // Number of report files (valid ids).
  size_t len();
  // Makes the folder (0700) and narrows an existing one to 0700.
  Status ensure();
  const fs::path& dir() const { return dir_; }

 private:
  void load_locked();
  Status add_locked(Report& r);
  void make_room_locked();
  std::vector<std::string> ids_locked();

  fs::path dir_;
  std::mutex mu_;
  std::function<void()> on_add_;
  bool allow_ = false;
  bool answered_ = false;
  bool loaded_ = false;
};

// ---- the recorder and the guard ----

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  Recorder(std::shared_ptr<Queue> queue, Info info, std::function<int64_t()> now);
  ~Recorder();

  std::shared_ptr<Queue> queue() const { return queue_; }
  const Info& info() const { return info_; }
  // Records a panic report (called by the guard).
  void panic(const std::exception_ptr& v, std::string_view stack);
  void panic_text(std::string_view text, std::string_view stack);
  // Records a failed agent; the agent runtime's crash hook. Does nothing without a failure.
  void agent(std::string_view name, const std::optional<AgentEnd>& end, std::string_view stderr_tail);
  // Stops the crash output and removes an empty crash file. A second call does nothing.
  void close();

  // Turns an earlier run's crash output into a report, then removes the file.
  void collect(const fs::path& crash_path);

 private:
  friend Result<std::shared_ptr<Recorder>> start(const fs::path& dir, std::string_view version);
  std::shared_ptr<Queue> queue_;
  Info info_;
  std::function<int64_t()> now_;
  std::mutex mu_;
  int crash_fd_ = -1;
  fs::path crash_path_;
};

// Opens the queue in dir/"diagnostics", describes the machine, collects an earlier crash and
// points the crash writer at a fresh "crash.out". The recorder becomes the current one.
Result<std::shared_ptr<Recorder>> start(const fs::path& dir, std::string_view version);
// The process's recorder, or nullptr.
std::shared_ptr<Recorder> current();

// Records the failure v when a recorder runs, and marks it so that the crash output of the
// process's end says it was already recorded. The frames are those where this thread threw v
// (the stack has usually unwound by the time it is caught), else the caller's; the exception
// name follows v's type. For the guard, and for a request's fault handler that caught v and
// answers instead of rethrowing. Safe without a recorder (then it records nothing).
void record_panic(const std::exception_ptr& v);
// The same for a failure known only as text.
void record_panic(std::string_view what, std::string_view stack = {});

// Gives the calling thread what crash reports need (an alternate signal stack); once per thread.
void guard_enter();

// Runs fn; an exception leaving it is recorded and thrown on.
template <class F>
decltype(auto) guard(F&& fn) {
  guard_enter();
  try {
    return std::forward<F>(fn)();
  } catch (...) {
    record_panic(std::current_exception());
    throw;
  }
}

// Serves each request with next under the guard.
net::Handler handler(net::Handler next);

// The current thread's stack text in the crash output's grammar, innermost first.
std::string stack_text();

// Test builds only (TOLVO_TEST_HOOKS): with TOLVO_TEST_CRASH set to "segv" the process takes a
// SIGSEGV, with "throw" an exception leaves this call. Does nothing otherwise.
void test_crash_hook();

}  // namespace tolvo::diag
