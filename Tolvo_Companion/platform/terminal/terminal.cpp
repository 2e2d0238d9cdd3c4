#include "Tolvo_Companion/platform/terminal/terminal.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "Tolvo_Companion/core/accounts/command.hpp"
#include "lib/proc/proc.hpp"

extern char** environ;

namespace tolvo::companion {

using namespace std::chrono_literals;

namespace {
constexpr int kExecFailed = 127;
}  // namespace

TerminalWindows::TerminalWindows() {
  reaper_.start("terminal-reaper", [this] { reap(); });
}

TerminalWindows::~TerminalWindows() {
  stopping_ = true;
  reaper_.join();
}

std::vector<std::string> TerminalWindows::argv(const std::string& line) {
  return {"x-terminal-emulator", "-e", "sh", "-c", line + "; exec \"${SHELL:-/bin/sh}\""};
}

std::optional<std::string> TerminalWindows::run(const std::string& line) {
  auto program = proc::look_path("x-terminal-emulator");
  if (!program) return std::string(SignInWords::kNoTerminal);
  // Everything the child needs is made before fork: after it only exec and _exit run.
  std::string path = program->string();
  auto args = argv(line);
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(a.data());
  cargs.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::string(SignInWords::kNoTerminal);
  if (pid == 0) {
    ::setsid();  // its own session: the window outlives the companion
    ::close_range(3, ~0U, 0);
    ::execve(path.c_str(), cargs.data(), environ);
    ::_exit(kExecFailed);
  }
  const auto until = std::chrono::steady_clock::now() + kSettle;
  while (std::chrono::steady_clock::now() < until) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::nullopt;  // a launcher that handed the window on
      if (WIFEXITED(st) && WEXITSTATUS(st) == kExecFailed) return std::string(SignInWords::kNoTerminal);
      return std::string(SignInWords::kNotOpened);
    }
    std::this_thread::sleep_for(20ms);
  }
  std::lock_guard lock(mu_);
  open_.push_back(pid);
  return std::nullopt;
}

void TerminalWindows::close_all() {
  std::lock_guard lock(mu_);
  for (int pid : open_) ::kill(-pid, SIGTERM);
}

void TerminalWindows::reap() {
  while (!stopping_.load()) {
    {
      std::lock_guard lock(mu_);
      std::erase_if(open_, [](int pid) {
        int st = 0;
        return ::waitpid(pid, &st, WNOHANG) != 0;
      });
    }
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace tolvo::companion
