#pragma once
// The thread log: one JSON record per line, created once and then only appended to.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/acp/entry.hpp"
#include "internal/acp/limit.hpp"
#include "internal/acp/usage.hpp"
#include "lib/base/error.hpp"

namespace tolvo::acp {

// Longest record line read back; a longer line is skipped to its end.
inline constexpr size_t kMaxLogLine = 64u << 20;

struct Starter {
  std::string role;
  std::string name;
  bool empty() const { return role.empty() && name.empty(); }
  bool operator==(const Starter&) const = default;
};

struct Meta {
  std::string agent;
  std::string cwd;
  Time started{};
  std::string agent_session;
  std::string account;
  std::string continued_from;
  std::string continued_why;
  std::string continued_to;
  Starter started_by;  // left out when empty
  std::string model;
  std::vector<std::string> command;
  std::string mode;
  std::string project;
};

struct Saved {
  bool done = false;
  bool failed = false;
  std::string stop;
  std::string title;
  std::optional<Limit> limit;
};

struct Record {
  std::string op;  // "meta", "add", "more", "set", "state" or "usage"
  std::optional<Meta> meta;
  std::optional<Entry> entry;
  int64_t seq = 0;
  std::string text;
  std::optional<Saved> state;
  std::optional<Usage> usage;
};

inline Record make_record(std::string op) {
  Record r;
  r.op = std::move(op);
  return r;
}

// One compact line, no line feed; keys in their fixed order, times in the local zone and an
// unset time (Time{}) as "0001-01-01T00:00:00Z".
std::string encode(const Record& r);
// A record from one line; missing payloads stay absent.
Result<Record> decode(std::string_view line);

// A thread's open handle on its log. Writes report no failure to the writer: the first one of
// each handle goes to the standard log.
class LogFile {
 public:
  LogFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile() { close(); }

  void write(const Record& r);
  void close();
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  bool warned_ = false;
};

// A new log, failing when the file exists; 0600.
Result<std::unique_ptr<LogFile>> create_log(const std::string& path);
// An existing log opened for appending.
Result<std::unique_ptr<LogFile>> append_log(const std::string& path);

// Calls fn with every line of the file, trimmed; lines longer than max are skipped whole.
Status each_line(const std::string& path, size_t max, const std::function<void(std::string_view)>& fn);

}  // namespace tolvo::acp
