#pragma once
// The desktop app's transcripts as the rows a phone shows: the session manifest, the native
// Claude Code reader, the app's own reader run with node, and the window one answer carries.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::moxel {

// One transcript row as a phone sees it.
struct Message {
  std::string id{};
  int64_t seq = 0;  // its index in Session::rows
  std::string role{};
  std::string type{};  // "tool" for a tool step, "note" for a note the bridge makes
  std::string text{};
  std::string at{};  // JSON "ts"
  std::string tool{};
  bool failed = false;
  std::string origin{};  // "injected" on a user row the tool wrote
};

// One file the agent changed, as the transcript's tool calls tell it.
struct Wrote {
  std::string path{};
  std::string op{};  // "add", "edit", "delete" or "move"
  std::string from{};
  std::string at{};
  bool settled = false;
};

// What the phone asks for.
struct Window {
  int64_t turns = 0;  // <= 0: 60; above 200: 200
  std::optional<int64_t> before{};
  std::optional<int64_t> from{};
  std::string from_id{};
};

// The transcript part of a session answer.
struct Transcript {
  std::vector<Message> messages{};
  std::string unavailable{};
  std::string generation{};
  bool unchanged = false;  // set by the caller, never by the window
  int64_t total = 0;
  bool more = false;
  bool reset = false;
  std::string model{};
  int64_t context_used = 0;
  int64_t context_window = 0;
};

// One read transcript. A cached one is shared by every caller that gets it: never change it.
struct Session {
  std::vector<Message> rows{};
  std::string model{};
  int64_t context_used = 0;
  int64_t context_window = 0;
  std::string generation{};
  std::vector<Wrote> wrote{};

  // The slice of the rows the phone asked for.
  Transcript window(const Window& w) const;
};

// JSON in field order, empty fields left out as the wire wants.
nlohmann::ordered_json to_json(const Message& m);
nlohmann::ordered_json to_json(const Transcript& t);

// Why a transcript could not be read; the failure's text is "moxel: " + code.
struct Unavailable {
  std::string code{};
};
Error unavailable(std::string code);
// The code of a failure: its Unavailable code, else "PARSE_FAILED".
std::string code(const Error& e);

inline constexpr std::string_view kAppNode = "/Applications/Pelk.app/Contents/Resources/node-runtime/node";
inline constexpr std::string_view kAppScript =
    "/Applications/Pelk.app/Contents/Resources/app.asar.unpacked/node_modules/@vrisk/moxel/dist/cli.js";
inline constexpr int64_t kMoxelFileCap = 52428800;    // Claude transcripts above it skip the external reader
inline constexpr int64_t kReadCap = 1073741824;       // most output read from the external reader
inline constexpr size_t kLineCap = 33554432;          // longest transcript line read natively
inline constexpr std::chrono::milliseconds kMoxelTimeout{20000};  // one external read, one cached native read
inline constexpr std::chrono::milliseconds kWaitDelay{2000};      // for the reader's pipes to close

class NativeCache;

// Where the transcripts are and how the external reader runs; the caller fills it from the
// bridge's environment.
struct Settings {
  std::string moxel_dir{};  // MOXEL_DIR; empty: ".moxel" in home
  std::string home{};       // HOME
  std::string path{};       // PATH: where "node" is looked for, and passed on to the reader
  std::string tmpdir{};     // TMPDIR, passed on to the reader
  std::filesystem::path node{kAppNode};      // tried before "node" on path
  std::filesystem::path script{kAppScript};  // the app's reader; missing answers "node_missing"
  int64_t file_cap = kMoxelFileCap;
  std::chrono::milliseconds timeout = kMoxelTimeout;
  std::chrono::milliseconds wait_delay = kWaitDelay;
  int64_t read_cap = kReadCap;
  NativeCache* cache = nullptr;  // nullptr: the process-wide cache
};

// The transcript store: moxel_dir, else home/.moxel; fails when both are empty.
Result<std::filesystem::path> moxel_dir(const Settings& s);

// A session's current transcript, from its manifest "sessions/<id>.json".
struct TranscriptFile {
  std::string path{};
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime{};
  std::string agent{};  // "claude" marks a Claude Code JSON Lines transcript
};
// A missing manifest or transcript wraps files::ErrNotExist.
Result<TranscriptFile> transcript_file(const Settings& s, std::string_view session_id);

// Reads a Claude Code transcript; failures are Unavailable ("SESSION_FILE_MISSING",
// "PARSE_FAILED", "timeout").
Result<Session> read_claude_jsonl(const Context& ctx, const std::filesystem::path& path,
                                  size_t line_cap = kLineCap);

// The newest reads of large Claude transcripts, keyed by path, size and modification time, with
// one read in flight per key. Waiters whose context ends get "timeout"; failed reads are not kept.
class NativeCache {
 public:
  using Reader = std::function<Result<Session>(const Context&, const std::filesystem::path&)>;
  NativeCache();  // reads with read_claude_jsonl
  explicit NativeCache(Reader reader, std::chrono::milliseconds timeout = kMoxelTimeout);
  ~NativeCache();
  NativeCache(const NativeCache&) = delete;
  NativeCache& operator=(const NativeCache&) = delete;

  Result<std::shared_ptr<const Session>> read(const Context& ctx, const std::string& path, int64_t size,
                                              std::chrono::system_clock::time_point mtime);
  size_t size() const;  // entries kept

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
NativeCache& native_cache();

// A session's rows, read natively for large Claude transcripts, else by the app's reader. An id
// that could read as an option, or holds control characters, is refused with "PARSE_FAILED"
// before anything is read or started.
Result<std::shared_ptr<const Session>> read_rows(const Context& ctx, const Settings& s, std::string_view session_id);

// The phone's answer: the window of the rows, or only `unavailable` when they cannot be read.
Transcript parse(const Context& ctx, const Settings& s, std::string_view session_id, const Window& w);

}  // namespace tolvo::moxel
