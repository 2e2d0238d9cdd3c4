#include "internal/awake/awake.hpp"

#include <tuple>

#include "lib/proc/proc.hpp"

namespace tolvo::awake {

std::vector<std::string> command(const Hold& hold) {
  if (auto c = proc::look_path("caffeinate")) {
    std::vector<std::string> argv{c->string()};
    argv.insert(argv.end(), kArgs.begin(), kArgs.end());
    return argv;
  }
  // Linux: the same two locks, idle and sleep, held while "sleep infinity" runs.
  if (auto s = proc::look_path("systemd-inhibit")) {
    return {s->string(), "--what=" + hold.what, "--who=" + hold.who, "--why=" + hold.why, "--mode=block", "sleep",
            "infinity"};
  }
  return {};
}

Result<std::unique_ptr<Keeper>> start(const Context& ctx, const Hold& hold) {
  auto argv = command(hold);
  if (argv.empty()) return fail("caffeinate is not installed");
  proc::Spec spec;
  spec.argv = std::move(argv);
  spec.in = spec.out = spec.err = proc::Stdio::Null;
  spec.own_group = true;  // the inhibitor's own child ends with it
  proc::Child child = TRY(proc::Child::start(spec));

  std::unique_ptr<Keeper> k(new Keeper(ctx.child()));
  k->pid_ = child.pid();
  // Shared, as a task must be copyable; only the task uses it.
  auto c = std::make_shared<proc::Child>(std::move(child));
  k->waiter_.start("keep-awake-wait", [c, cx = k->ctx_, ended = k->ended_] {
    std::ignore = c->wait(cx, std::chrono::seconds(2));
    ended->store(true);
  });
  return k;
}

void Keeper::stop() {
  ctx_.cancel();
  waiter_.join();
}

Keeper::~Keeper() { stop(); }

}  // namespace tolvo::awake
