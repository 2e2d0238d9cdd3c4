#pragma once
// An agent tool's own sign-in run on another computer by the bridge there ("tolvo signin"),
// relayed line by line: its link and code come back here, a code pasted here goes down.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/accounts/toolsignin.hpp"
#include "internal/hosts/hosts.hpp"
#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"
#include "lib/proc/proc.hpp"

namespace tolvo::hosts {

inline const Error ErrOlder =
    Error::sentinel("The bridge on that computer is older. Update it from its card, then try again.");
inline const Error ErrSignInOver = Error::sentinel("hosts: the sign-in is over");

inline constexpr std::chrono::seconds kSignInFirst{45};   // the most a start waits for a first word
inline constexpr std::chrono::seconds kSignInStop{20};    // the most a cancel waits before the kill
inline constexpr std::chrono::seconds kSignInWhole{720};  // the life of one sign-in's connection

// The shell text run there: the agents' folders first on PATH, then the bridge's signin.
std::string sign_in_command(std::string_view tool);

// One sign-in of one tool on one computer. Made by Installer::start_sign_in; one reading
// thread follows the connection until it ends.
class SignInRun {
 public:
  SignInRun(std::string target, std::string tool);
  ~SignInRun();
  SignInRun(const SignInRun&) = delete;
  SignInRun& operator=(const SignInRun&) = delete;

  const std::string& target() const { return target_; }
  const std::string& tool() const { return tool_; }
  accounts::ToolState state() const;
  // Sends {"code": code}; the code is expected clean.
  Status paste(const std::string& code);
  // Stops the run and returns once it has ended: the remote is asked first, and after 20 s
  // the connection is killed.
  void cancel();
  // Whether the run ended within d.
  bool wait_done(std::chrono::milliseconds d) const;

 private:
  friend class Installer;
  Status send(const nlohmann::json& req);
  void read(std::vector<std::string> hosts);
  void kill_locked();
  bool over_locked() const { return closed_ || state_.over(); }

  std::string target_, tool_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  accounts::ToolState state_;       // [mu_]
  bool said_ = false;               // [mu_] the first word other than "starting" came
  bool stopping_ = false;           // [mu_]
  bool closed_ = false;             // [mu_] the connection ended; state_ is final
  bool reaped_ = false;             // [mu_] the ssh process was waited for
  int in_ = -1, out_ = -1, err_ = -1;  // the process's pipes; in_ [mu_]
  std::string errs_;                // [mu_] the first 4096 bytes of its error output
  std::optional<proc::Child> child_;
  int pid_ = 0;
  Context ctx_ = Context::background();  // the run's life: the caller's, at most 720 s
  std::function<void()> in_once_;  // removes the askpass file, once
  Context::Callback on_end_;
  TaskGroup reader_;
};

}  // namespace tolvo::hosts
