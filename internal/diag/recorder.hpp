#pragma once
// The recorder: the one diagnostics object of a running bridge, which turns a crash into a
// report at the next start and records panics and failed agents.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/diag/queue.hpp"
#include "internal/diag/report.hpp"
#include "lib/base/error.hpp"

namespace tolvo::diag {

namespace fs = std::filesystem;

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

// Test builds only (TOLVO_TEST_HOOKS): with how "segv" (the caller's TOLVO_TEST_CRASH) the
// process takes a SIGSEGV, with "throw" an exception leaves this call. Does nothing otherwise.
void test_crash_hook(std::string_view how);

// For a program that keeps its own crash file: fatal signals (on an alternate stack) and
// std::terminate write their text to fd. With raw_pcs the text also names the faulting
// program counter ("[at 0x...]" after the signal line) and each frame's ("pc 0x..." before
// its names), for programs that map them to their loaded objects themselves.
void write_crashes_to(int fd, bool raw_pcs);
// The program counter a signal interrupted, from a SA_SIGINFO handler's third argument; 0
// where it is not known. Signal-safe.
uintptr_t interrupted_pc(void* ucontext);

}  // namespace tolvo::diag
