#pragma once
// Keeps the computer from sleeping while the bridge runs.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"
#include "lib/base/tasks.hpp"

namespace tolvo::awake {

// caffeinate's arguments: no idle sleep, and no sleep at all on mains power.
inline const std::vector<std::string> kArgs = {"-i", "-s"};

// Who holds the lock, why, and which of systemd-inhibit's locks it takes (the bridge's by
// default: idle and sleep).
struct Hold {
  std::string who = "tolvo";
  std::string why = "tolvo keeps this computer awake";
  std::string what = "idle:sleep";
};

// The command that holds the computer awake until it is ended: caffeinate where it exists,
// else a systemd-inhibit lock held by a child that never ends by itself. Empty when neither
// is on the search path.
std::vector<std::string> command(const Hold& hold = {});

// Owns the keep-awake child: it runs until the context ends, stop() is called or the
// keeper is destroyed, and is reaped in every case.
class Keeper {
 public:
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void stop();
  int pid() const { return pid_; }
  // False once the child has ended, by itself or by stop().
  bool running() const { return !ended_->load(); }

 private:
  friend Result<std::unique_ptr<Keeper>> start(const Context& ctx, const Hold& hold);
  explicit Keeper(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_;
  int pid_ = -1;
  std::shared_ptr<std::atomic<bool>> ended_ = std::make_shared<std::atomic<bool>>(false);
  TaskGroup waiter_;
};

// Starts the child for the life of ctx; "caffeinate is not installed" when no command exists.
Result<std::unique_ptr<Keeper>> start(const Context& ctx, const Hold& hold = {});

}  // namespace tolvo::awake
