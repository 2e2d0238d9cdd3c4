#pragma once
// The agent's tool server: newline-delimited JSON-RPC 2.0 on two file descriptors. It answers
// the handshake and the listings itself, so no box is made for an agent that never calls a
// tool; the first tools/call asks for the in-box server's command, starts it, replays the
// agent's initialize to it and from then on passes lines both ways.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::sandbox {

// "desktop" or "browser"; every other value behaves as "browser".
using Kind = std::string;

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// The kind's tool list as one JSON array text.
std::string_view tools_of(std::string_view kind);
// The browser tool server's own list, and the desktop list (the image's desktop-tools.json).
std::string_view browser_tools();
std::string_view desktop_tools();

// The running upstream.
class Process {
 public:
  virtual ~Process() = default;
  // Kills the process (and what it started), then closes its standard input.
  virtual void kill() = 0;
  // Writes to its standard input.
  virtual Status write(std::string_view bytes) = 0;
  // The read end of its standard output; owned by the process.
  virtual int stdout_fd() const = 0;
  // Waits for its end.
  virtual Status wait() = 0;
};

// Runs argv with pipes for standard input and output, standard error to the null device.
Result<std::shared_ptr<Process>> start_process(const std::vector<std::string>& argv);

class Proxy {
 public:
  int in = 0;   // the agent's lines
  int out = 1;  // lines to the agent
  Kind kind = "browser";
  // The upstream command; a failure's text goes to the agent as it is.
  std::function<Result<std::vector<std::string>>(const Context&)> upstream;
  std::function<void()> touch;  // may be unset
  std::function<Result<std::shared_ptr<Process>>(const std::vector<std::string>&)> start;  // unset: start_process
  // How long the replayed initialize may take (tests shorten it).
  std::chrono::milliseconds handshake_wait{30000};

  Proxy() = default;
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Serves until in ends; a line over 16 MiB is the failure.
  Status run(const Context& ctx);

 private:
  struct Message;
  void handle(const Context& ctx, const std::string& line, const Message& m);
  Result<std::shared_ptr<Process>> connect(const Context& ctx);
  void forward(const std::shared_ptr<Process>& up, const std::string& line, const Message& m);
  void pump(std::shared_ptr<Process> up, std::shared_ptr<void> reader);
  void touch_now();
  void write_line(std::string_view line);
  void answer(const std::string& id, std::string_view result);
  void answer_error(const std::string& id, int code, std::string_view message);

  std::mutex out_mu_;
  std::mutex mu_;
  std::shared_ptr<Process> up_;          // [mu_]
  std::string init_;                     // [mu_] params of the agent's initialize
  std::set<std::string> pending_;        // [mu_] ids forwarded and not yet answered
  std::chrono::steady_clock::time_point touched_{};  // [mu_]
  bool touched_once_ = false;            // [mu_]
  TaskGroup tasks_;                      // the pumps and the touches
};

}  // namespace tolvo::sandbox
