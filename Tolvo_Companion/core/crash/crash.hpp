#pragma once
// The companion's own crash and hang reports: the raw diagnostic, the record made from it,
// its cleaned call-stack tree and signature, and the queue the reports wait in until the
// bridge takes them. The record is the bridge's own (internal/diag) in its companion form.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/diag/report.hpp"

namespace tolvo::companion {

using CrashReport = diag::Report;
// A call-stack tree value: whole numbers that fit 64 bits read as integers, others as doubles.
using CrashJson = nlohmann::json;

namespace crash_json {
// Reads JSON text; a whole number within int64 is an integer, any other number a double.
std::optional<CrashJson> read(std::string_view text);
// An int, or a double that rounds (halves away from zero) to itself below 9e15 in magnitude.
std::optional<int64_t> integer(const CrashJson& v);
}  // namespace crash_json

// One raw diagnostic as the crash source extracted it.
struct CrashInput {
  std::string kind;  // "crash", "hang", "cpu" or "disk"
  std::string version;
  std::string build;
  std::string os;
  std::string device;
  std::optional<int64_t> exception_type;
  std::optional<int64_t> exception_code;
  std::optional<int64_t> signal;
  std::optional<std::string> exception_name;
  std::string reason;  // unredacted
  std::string tree;    // the call-stack tree's JSON text as the source wrote it
  std::chrono::duration<double> at{0};  // end of the period covered, since the Unix epoch
  bool operator==(const CrashInput&) const = default;
};

// Inputs of one diagnostic payload: crashDiagnostics, hangDiagnostics,
// cpuExceptionDiagnostics, diskWriteExceptionDiagnostics in that order, all at timeStampEnd
// (seconds since the epoch). A payload with none gives none.
std::vector<CrashInput> crash_inputs(const nlohmann::json& payload);

namespace crash_tree {
inline constexpr int kMaxThreads = 4;
inline constexpr int kMaxFrames = 200;
inline constexpr size_t kMaxPath = 64;
inline constexpr int kMaxDepth = 480;
// The text with every array or object opening deeper than 480 levels replaced by null.
std::string shallow(std::string_view text);
// The tree rebuilt from known keys and valid values only; always an object.
CrashJson clean(const CrashJson& tree);
// The heaviest path of the crashing thread, root first, at most 64 frames.
std::vector<diag::Frame> path(const CrashJson& tree);
bool is_uuid(std::string_view s);
// At most 80 user-perceived characters of word characters (Unicode) and " .,:;()+-/[]#*<>?@$".
bool is_name(std::string_view s);
}  // namespace crash_tree

namespace crash_signature {
inline constexpr size_t kTopFrames = 8;
// SHA-256 of kind, the numbers line ("-1" for each absent) and the first 8 frames'
// "binary+offset" ("?" and 0 when absent), joined by line feeds; lowercase hex.
std::string of(std::string_view kind, std::optional<int64_t> type, std::optional<int64_t> code,
               std::optional<int64_t> signal, const std::vector<diag::Frame>& frames);
}  // namespace crash_signature

namespace crash_redact {
// The shared redaction of report texts, at most max bytes.
std::string text(std::string_view text, size_t max);
}  // namespace crash_redact

inline constexpr size_t kCrashMaxBytes = 49152;
inline constexpr size_t kCrashMaxReason = 512;
// The one record of one input: cleaned tree and path, signature, redacted texts, tidied
// header texts; the tree is left out when the record would pass 49152 bytes.
CrashReport make_crash_report(std::string_view source, const CrashInput& in);
// The record's JSON text as the queue and the bridge read it.
std::string crash_json_text(const CrashReport& r);

namespace crash_queue {
inline constexpr size_t kLimit = 32;
// Merges into the entry of the same signature (count summed up to 1,000,000, the later at)
// or appends, then evicts the oldest while more than 32.
std::vector<CrashReport> add(CrashReport r, std::vector<CrashReport> queue);
std::string encode(const std::vector<CrashReport>& queue);
// A JSON array of records read element by element: an element that is no valid record is
// skipped, the others kept (the last 32). Anything else reads as an empty queue.
std::vector<CrashReport> decode(const std::optional<std::string>& bytes);
}  // namespace crash_queue

enum class CrashSend { sent, drop, later, other_key };
CrashSend crash_outcome(std::optional<int> status);

}  // namespace tolvo::companion
