#pragma once
// A guest's limits: what a phone let in for a while may see, and until when.
#include <chrono>
#include <string>
#include <vector>

#include "lib/base/error.hpp"

namespace tolvo::pair {

using Clock = std::chrono::system_clock;

// A guest's limits.
struct Guest {
  std::vector<std::string> projects;
  std::vector<std::string> sessions;
  std::string mode;  // "watch" or "reply"
  Clock::time_point ends{};

  // Whether the limits are valid at now; the first broken rule's text.
  Status check(Clock::time_point now) const;
  // From the end instant on.
  bool ended(Clock::time_point now) const { return now >= ends; }
};

}  // namespace tolvo::pair
