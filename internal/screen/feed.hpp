#pragma once
// One display's stream inside a desktop; every field is under the desktop lock.
#include "internal/screen/screen.hpp"

namespace tolvo::screen {

struct Feed {
  std::string display;
  Options opts;
  std::shared_ptr<Helper> h;  // unset while the helper starts
  bool dropped = false;
  std::shared_ptr<const std::string> info;  // the last "I" payload, for every new viewer
  std::map<uint64_t, Viewer*> viewers;       // owned by the desktop's table
  uint64_t linger = 0;                        // a linger timer acts only while this matches it
  Clock::time_point asked{}, clip_at{}, slow_at{}, raised_at{};
  int kbps = kRateDefault;
  int want = kRateDefault;
};

inline const std::string kLineIdr = R"({"t":"idr"})";

}  // namespace tolvo::screen
