#pragma once
// Keeps the computer from sleeping while the bridge runs.
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.hpp"
#include "lib/base/error.hpp"

namespace tolvo::awake {

// caffeinate's arguments: no idle sleep, and no sleep at all on mains power.
inline const std::vector<std::string> kArgs = {"-i", "-s"};

// The command that holds the computer awake until it is ended: caffeinate where it exists,
// else a systemd-inhibit lock held by a child that never ends by itself. Empty when neither
// is on the search path.
std::vector<std::string> command();

// Owns the keep-awake child: it runs until the context ends, stop() is called or the
// keeper is destroyed, and is reaped in every case.
class Keeper {
 public:
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void stop();
  int pid() const { return pid_; }

 private:
  friend Result<std::unique_ptr<Keeper>> start(const Context& ctx);
  explicit Keeper(Context ctx) : ctx_(std::move(ctx)) {}
  Context ctx_;
  int pid_ = -1;
  std::jthread waiter_;
};

// Starts the child for the life of ctx; "caffeinate is not installed" when no command exists.
Result<std::unique_ptr<Keeper>> start(const Context& ctx);

}  // namespace tolvo::awake
