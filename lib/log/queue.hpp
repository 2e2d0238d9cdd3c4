#pragma once
// Lines handed to one owned writer thread, so a caller never waits on the disk.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/tasks.hpp"

namespace tolvo::log {

// Where a logger's lines go: straight to the file from the calling thread, or through a
// LineQueue.
enum class Writes { Direct, Queued };

// The sink gets the lines in the order they were pushed, from one thread at a time. A push
// that finds max_bytes waiting blocks until the writer has taken them: a stalled disk slows
// callers only once the queue is full, and no line is lost or reordered.
class LineQueue {
 public:
  using Sink = std::function<void(const std::vector<std::string>& lines)>;
  static constexpr size_t kMaxBytes = size_t(4) << 20;
  // How long the writer gathers lines after the first one wakes it: under load, one wake-up
  // and one write carry many lines.
  static constexpr std::chrono::milliseconds kGather{2};

  explicit LineQueue(Sink sink, size_t max_bytes = kMaxBytes);
  ~LineQueue();  // close()
  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  void push(std::string line);
  // Returns once every line pushed before the call has been through the sink.
  void flush();
  // Writes what is waiting and ends the thread; later lines go to the sink from their caller.
  void close();

 private:
  void run();

  Sink sink_;
  size_t max_;
  std::mutex mu_;
  std::condition_variable work_, room_, written_cv_;
  std::vector<std::string> waiting_;
  size_t bytes_ = 0;
  uint64_t pushed_ = 0, written_ = 0;
  bool closing_ = false, closed_ = false;
  bool idle_ = false;  // the writer waits for a first line: only then does a push wake it
  int hurry_ = 0;      // callers waiting on the writer (flush, a full queue): it stops gathering
  std::mutex sink_mu_;
  TaskGroup thread_;  // the writer; last, as it uses the fields above
};

}  // namespace tolvo::log
