#pragma once
// The problem report: its record and JSON form, its signature, and the reports made from
// panics, crashes, failed agents and the companion's bodies.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"

namespace tolvo::diag {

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

// Which program's record form: the companion's always writes "frames" (also as []) and reads
// only records holding all of v, source, kind, signature, version, frames, count and at.
enum class Form { bridge, companion };

// The compact JSON form: keys in record order, empty optional keys left out, <, >, &, U+2028
// and U+2029 as \u escapes, invalid UTF-8 as \ufffd.
std::string to_json(const Report& r, Form form = Form::bridge);
// Reads a report back; unknown keys are ignored.
Result<Report> parse_report(std::string_view json, Form form = Form::bridge);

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

}  // namespace tolvo::diag
