#include "Tolvo_Companion/core/desk/appearance.hpp"

#include <algorithm>

namespace tolvo::companion::desk {

int tile_columns(int width) { return std::max(1, (width + kTileGap) / (kTileMin + kTileGap)); }

}  // namespace tolvo::companion::desk
