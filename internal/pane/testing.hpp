#pragma once
// For tests: a tmux server of this process's own.
#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "internal/pane/tmux.hpp"
#include "lib/testing/testing.hpp"

namespace tolvo::pane::testing {

// Points every tmux of this process at a server of its own under a temporary folder, and ends
// that server afterwards.
class PrivateTmux {
 public:
  PrivateTmux() {
    env_.set("TMUX_TMPDIR", dir_.path().string());
    env_.unset("TMUX");
  }
  ~PrivateTmux() { std::ignore = tmux({"kill-server"}); }
  Result<std::string> tmux(std::vector<std::string> args) {
    args.insert(args.begin(), {"tmux", "-f", "/dev/null"});
    return run(Context::background().with_timeout(std::chrono::seconds(5)), args);
  }
  std::filesystem::path dir() const { return dir_.path(); }

 private:
  tolvo::testing::TempDir dir_{"tolvo-tmux"};
  tolvo::testing::ScopedEnv env_;
};

}  // namespace tolvo::pane::testing
