#pragma once
// Running one sign-in recipe: the tool's login in a pseudo-terminal, its link (and one-time code)
// read from what it prints, a pasted code typed back, and one outcome reported at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/accounts/signin.hpp"
#include "lib/base/context.hpp"
#include "lib/base/event.hpp"
#include "lib/base/tasks.hpp"
#include "lib/base/time.hpp"

namespace tolvo::accounts {

inline constexpr std::chrono::seconds kSignInWait{600};
inline constexpr std::chrono::seconds kLinkWait{20};
inline constexpr std::chrono::seconds kVerifyWait{45};

inline const Error ErrSignInStart = Error::sentinel("accounts: the sign-in did not start");
inline const Error ErrSignInEnded = Error::sentinel("accounts: the sign-in ended before it showed a link");
inline const Error ErrNoLink = Error::sentinel("accounts: the sign-in showed no link");
inline const Error ErrNotWaiting = Error::sentinel("accounts: no sign-in waits for a code");
inline const Error ErrSignInClosed = Error::sentinel("accounts: the sign-in is over");

// A running login process.
class SignInProc {
 public:
  virtual ~SignInProc() = default;
  // Fires once the process ended and its output was taken in (or 1 s after the end).
  virtual const Event& done() const = 0;
  // After done: the end (a failure unless it exited with status 0).
  virtual Status err() const = 0;
  // Ends it and everything it started; safe more than once.
  virtual void stop() = 0;
  // Types a line into its terminal.
  virtual Status type(std::string_view line) = 0;
  // True as soon as it ended, before its output is all in.
  virtual bool exited() const { return done().fired(); }
};

using SignInSink = std::function<void(std::string_view chunk)>;
using SignInStarter = std::function<Result<std::shared_ptr<SignInProc>>(
    const std::vector<std::string>& argv, const std::vector<std::string>& env, SignInSink sink)>;

// The default starter: a pseudo-terminal of 50 rows and 2000 columns, in the user's home folder.
Result<std::shared_ptr<SignInProc>> start_in_terminal(const std::vector<std::string>& argv,
                                                      const std::vector<std::string>& env, SignInSink sink);

struct SignInState {
  std::string state{};  // "waiting", "verifying", "done", "failed" or "canceled"
  std::string link{};
  std::string code{};
  bool paste = false;
  timefmt::Time until{};
  std::string message{};
};

struct SignInOptions {
  std::chrono::milliseconds wait{0};       // zero: kSignInWait
  std::chrono::milliseconds link_wait{0};  // zero: kLinkWait
  std::string name{};                      // the provider, for the sentences
  std::function<timefmt::Time()> clock{};
  std::function<Status(const Context&)> verify{};
  std::function<void(const SignInState&)> ended{};
};

class SignInWriter;

class SignIn {
 public:
  ~SignIn();
  SignInState state();
  Status paste(std::string_view code);
  // Returns once the sign-in has fully ended.
  void cancel();

  struct Private;
  SignIn(const Private&, Flow flow, std::shared_ptr<SignInProc> proc, std::shared_ptr<SignInWriter> w,
         SignInOptions opts, Context ctx, timefmt::Time until, std::string link, std::string code);

 private:
  friend Result<std::shared_ptr<SignIn>> start_sign_in(const Context&, const SignInStarter&, const Flow&,
                                                       const std::vector<std::string>&,
                                                       const std::vector<std::string>&, SignInOptions);
  void watch();
  std::pair<std::string, std::string> stopped_locked() const;
  std::string title() const;

  const Flow flow_;
  std::shared_ptr<SignInProc> proc_;
  std::shared_ptr<SignInWriter> w_;
  const SignInOptions opts_;
  Context ctx_;
  const timefmt::Time until_;
  Event ended_;
  mutable std::mutex mu_;
  std::string state_ = "waiting";
  std::string message_;
  std::string link_;
  std::string code_;
  bool cancelled_ = false;
  TaskGroup watcher_;
};

// Returns once the link (and code) is known, or the start failed.
Result<std::shared_ptr<SignIn>> start_sign_in(const Context& ctx, const SignInStarter& starter, const Flow& flow,
                                              const std::vector<std::string>& argv,
                                              const std::vector<std::string>& env, SignInOptions opts);

// The link is https, without user information, on one of hosts or a subdomain of one.
bool link_on(std::string_view text, const std::vector<std::string>& hosts);
// A code the person typed: trimmed, 1 to 1000 bytes, no control characters.
std::pair<std::string, bool> clean_code(std::string_view code);

}  // namespace tolvo::accounts
