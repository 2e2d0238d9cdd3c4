#pragma once
// The theme's roles as Qt colours and palettes, the tray icon drawn from them, and the
// colour scheme the desktop prefers.
#include <QColor>
#include <QPalette>
#include <QPixmap>

#include "Tolvo_Companion/core/menu/menu.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

QColor qcolor(Rgba c);
// A whole palette for widgets in light or dark mode.
QPalette palette_of(const InkSet& ink, bool dark);
// The tray icon: ring, disc, or disc with an eye cut out, in the role's colour.
QPixmap draw_icon(const IconLook& look, const InkSet& ink, bool dark, int size = 22);

// The desktop's preference: the XDG portal's "color-scheme" (1 dark, 2 light), else whether the
// style's own palette is dark.
bool desktop_prefers_dark();
// Whether windows draw dark for this scheme.
bool dark_for(Appearance scheme);

}  // namespace tolvo::companion
