#include "Tolvo_Companion/core/update/area.hpp"

namespace tolvo::companion {

using namespace std::chrono_literals;

UpdateArea::UpdateArea(Bridge& bridge)
    : executor_(bridge.executor()), scope_(bridge.executor()), polls_(bridge.follow_polls([this] {
        if (polling_) return;
        polling_ = true;
        scope_.spawn(poll());
      })) {}

Task<void> UpdateArea::poll() {
  co_await sleep_for(executor_, 8s);
  for (;;) {
    check_for_update(false);
    co_await sleep_for(executor_, 4h);
  }
}

void UpdateArea::check_for_update(bool manual) {
  ++update_checks_;
  if (side_) side_->check(manual);
}

}  // namespace tolvo::companion
