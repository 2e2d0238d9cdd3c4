#pragma once
// requests.log: one line per API call, appended under a lock and moved aside at a size bound.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/log/queue.hpp"

namespace tolvo::reqlog {

inline constexpr int64_t kMaxBytes = 1048576;

struct Entry {
  std::chrono::system_clock::time_point at{};
  std::string method;
  std::string route;
  int status = 0;
  std::string code;
  std::string device;
  std::string via;  // "tunnel", "direct", "loopback" or "channel"
  std::chrono::nanoseconds took{0};

  // "2026-12-15T01:10:54.123Z GET /api/sessions/{id} 200 code=- device=d41f via=channel ms=12\n"
  std::string line() const;
};

// One token of a line: "-" for empty text, at most 120 bytes, printable ASCII only.
std::string word(std::string_view text);

class Log {
 public:
  // The log of folder/requests.log; touches nothing on disk. Queued, the lines are written
  // by a thread of the log's own, in the order they came.
  static std::shared_ptr<Log> open(const std::filesystem::path& folder, log::Writes how = log::Writes::Direct);
  Log(std::filesystem::path path, int64_t max, log::Writes how = log::Writes::Direct);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Appends the entry's line; every failure drops the entry silently.
  void write(const Entry& e);
  // Writes what is queued and closes the file; a later entry opens it again.
  Status close();
  const std::filesystem::path& path() const { return path_; }

 private:
  bool open_locked();
  void rotate_locked();
  void write_direct(const std::string& text);
  // The writer thread's batch: one write per run of lines that stays within the bound.
  void write_lines(const std::vector<std::string>& lines);

  // Appends take the lock shared, so requests never queue behind each other's write; opening,
  // rotating and closing the file take it alone.
  std::shared_mutex mu_;
  std::filesystem::path path_;
  int64_t max_;
  int fd_ = -1;
  std::atomic<int64_t> size_{0};
  std::atomic<bool> failed_{false};  // a shared append failed: the file is closed at the next turn
  std::unique_ptr<log::LineQueue> queue_;  // last: it ends before what its writer uses
};

}  // namespace tolvo::reqlog
