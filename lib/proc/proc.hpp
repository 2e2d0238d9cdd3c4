#pragma once
// Child processes: argv only (no shell), environment, folder, pipes or a pty, process groups.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::proc {

// ToOut (for err only): standard error goes where standard output goes, so a pipe reads both
// in the order written.
enum class Stdio { Inherit, Null, Pipe, ToOut };

struct Spec {
  std::vector<std::string> argv{};  // argv[0] is looked up on PATH when it has no '/'
  // "NAME=value" entries; when a name repeats, the last entry wins. Empty with
  // inherit_env keeps the parent's environment as it is.
  std::vector<std::string> env{};
  bool inherit_env = true;  // start from the parent's environment, then apply env
  std::filesystem::path dir{};
  Stdio in = Stdio::Null, out = Stdio::Pipe, err = Stdio::Pipe;
  bool own_group = false;  // setpgid(0, 0): signals can reach the whole tree
  bool new_session = false;  // setsid(): detaches from the controlling terminal
};

struct Exit {
  int code = -1;    // exit status, or -1 when a signal ended it
  int signal = 0;   // the ending signal, or 0
  bool ok() const { return code == 0; }
  // From a waitpid() status.
  static Exit from_wait_status(int st);
};

// How a child ended, in the one form failures carry: "exit status 3", or "signal: " and the
// signal's description in lower case ("signal: killed"; its number when it has none).
std::string exit_text(const Exit& e);

// A started child. The owner waits for it; destroying a running child kills it (its group
// when it has one) and reaps it, so no child outlives its owner by accident.
class Child {
 public:
  static Result<Child> start(const Spec& spec);

  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  // Pipe ends owned by the child object; -1 when that stream was not a pipe or was closed.
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  void close_stdin();
  // Hands the three pipe ends ({stdin, stdout, stderr}, -1 where none) to the caller, who then
  // owns and closes them; the child object forgets them.
  std::array<int, 3> release_pipes();

  // Sends sig to the child, or to its whole group when it has its own.
  Status signal(int sig);
  Status signal_group(int sig);

  Result<Exit> wait();
  // nullopt when it is still running after d.
  Result<std::optional<Exit>> wait_for(std::chrono::milliseconds d);
  // SIGTERM (to the group when it has one), then SIGKILL after grace; reaps it.
  Result<Exit> terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Waits until it exits or ctx ends; when ctx ends first, terminate(grace).
  Result<Exit> wait(const Context& ctx, std::chrono::milliseconds grace = std::chrono::seconds(3));
  bool running() const { return pid_ > 0 && !exit_; }

 private:
  Child() = default;
  void close_fds();
  int pid_ = -1;
  bool group_ = false;
  std::string name_;  // argv[0], for error texts
  int in_ = -1, out_ = -1, err_ = -1;
  std::optional<Exit> exit_;
};

struct Output {
  Exit exit;
  std::string out;
  std::string err;
};

// Runs a child to its end with input on standard input, collecting both outputs.
// When ctx ends first, the child (its group) is terminated, then killed, and the
// result is the context's error wrapped with "proc: <argv0>".
Result<Output> run(const Context& ctx, Spec spec, std::string_view input = {});

// A short command's standard output and how it went. A failure carries the command's standard
// error (its last 8192 bytes, trimmed) when it wrote any, else exit_text; the output is kept
// either way.
struct Captured {
  std::string out;
  Status status;
};
// Runs argv (no shell) to its end with input on its standard input.
Captured run_capture(const Context& ctx, const std::vector<std::string>& argv, std::string_view input = {});
// The same, the standard output only when the command succeeded.
Result<std::string> run_with_stdin(const Context& ctx, const std::vector<std::string>& argv,
                                   std::string_view input = {});

// The full path of a program found on PATH (or path itself when it has a '/'), or nullopt.
std::optional<std::filesystem::path> look_path(const std::string& name);
// The same on the PATH entry of env, as a child started with env would find it; nullopt when
// env has no PATH.
std::optional<std::filesystem::path> look_path(const std::string& name, const std::vector<std::string>& env);

// Builds "NAME=value" env from base (usually environ) and overrides, last entry of a name winning.
std::vector<std::string> merge_env(const std::vector<std::string>& base, const std::vector<std::string>& overrides);
std::vector<std::string> current_env();
// The part of base a third-party program may see: PATH, HOME, USER, LANG, LC_*, TMPDIR and the
// proxy variables. The bridge's own settings and the agents' keys stay behind.
std::vector<std::string> plain_env(const std::vector<std::string>& base);

// write(2) that reports EPIPE for a pipe whose reader is gone instead of raising the
// process-wide SIGPIPE.
ssize_t write_no_sigpipe(int fd, const char* p, size_t n);

}  // namespace tolvo::proc
