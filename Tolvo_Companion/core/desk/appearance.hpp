#pragma once
// The appearance card's records: how many theme tiles fit a row, and what one tile shows for
// the current choice.
#include <string>

#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion::desk {

inline constexpr int kTileMin = 132, kTileGap = 14;
// The most columns of at least 132 points, 14 apart, that fit width; at least one.
int tile_columns(int width);

struct ThemeTile {
  std::string id, name;
  bool light = false, dark = false;
  bool in_use() const { return light || dark; }
  int outline() const { return in_use() ? 2 : 1; }
  std::string value() const { return AppearanceWords::state(light, dark); }
  std::string help() const { return AppearanceWords::both(name); }
  static ThemeTile of(const ThemePalette& p, const ThemeChoice& c) {
    return {p.id, p.name, c.light == p.id, c.dark == p.id};
  }
};

}  // namespace tolvo::companion::desk
