#include "Tolvo_Companion/core/link/launcher.hpp"

#include <signal.h>

#include "lib/proc/proc.hpp"

namespace tolvo::companion {

namespace {

class ChildProcess : public Process {
 public:
  explicit ChildProcess(proc::Child c) : child_(std::move(c)) {}
  bool running() override {
    if (!child_.running()) return false;
    auto done = child_.wait_for(std::chrono::milliseconds(0));
    return done && !done->has_value();
  }
  void terminate() override {
    // The bridge ends on SIGTERM; one that does not within 5 s is killed.
    if (child_.running()) std::ignore = child_.terminate(std::chrono::seconds(5));
  }
  int pid() const override { return child_.pid(); }

 private:
  proc::Child child_;
};

}  // namespace

std::unique_ptr<Process> ProcLauncher::launch(const Launch& l) {
  proc::Spec spec;
  spec.argv = l.argv;
  spec.env = l.env;
  spec.inherit_env = false;
  spec.in = spec.out = spec.err = proc::Stdio::Null;
  auto child = proc::Child::start(spec);
  if (!child) return nullptr;
  return std::make_unique<ChildProcess>(std::move(*child));
}

}  // namespace tolvo::companion
