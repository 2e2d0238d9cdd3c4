#pragma once
// Launches the bridge program as a child process of the companion.
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

class ProcLauncher : public Launcher {
 public:
  std::unique_ptr<Process> launch(const Launch& l) override;
};

}  // namespace tolvo::companion
