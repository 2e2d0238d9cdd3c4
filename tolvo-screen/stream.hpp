#pragma once
#include <utility>

namespace tolvo::helper {

// The picture size of a display of display_w × display_h pixels at most maxw wide: the same
// aspect, both sides even.
std::pair<int, int> picture_size(int display_w, int display_h, int maxw);

}  // namespace tolvo::helper
