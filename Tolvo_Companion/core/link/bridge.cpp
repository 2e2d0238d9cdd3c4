#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {

Bridge::Bridge(Requests& requests) : requests_(requests) {}

}  // namespace tolvo::companion
