#pragma once
// A child on a pseudo-terminal of its own: leader of a new session (so of its own process
// group) with the terminal as its controlling terminal and its standard input, output and error.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::proc {

struct PtySpec {
  std::vector<std::string> argv{};  // argv[0] is looked up on PATH when it has no '/'
  std::vector<std::string> env{};   // the child's whole environment
  std::filesystem::path dir{};
  unsigned short rows = 24, cols = 80;
};

class PtyChild {
 public:
  static Result<PtyChild> start(const PtySpec& spec);

  PtyChild(PtyChild&& o) noexcept;
  PtyChild& operator=(PtyChild&& o) noexcept;
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  // Kills the whole group of a child still running, reaps it and closes the terminal.
  ~PtyChild();

  int pid() const { return pid_; }
  // The master side: what the child writes is read here, what is written here it reads.
  int master_fd() const { return master_; }
  void close_master();
  Status resize(unsigned short rows, unsigned short cols);
  // The signal to every process of the child's session group.
  Status signal_group(int sig);

  Result<Exit> wait();
  // nullopt when it is still running after d.
  Result<std::optional<Exit>> wait_for(std::chrono::milliseconds d);

 private:
  PtyChild() = default;
  void end();
  int pid_ = -1;
  int master_ = -1;
  std::string name_;
  std::optional<Exit> exit_;
};

}  // namespace tolvo::proc
