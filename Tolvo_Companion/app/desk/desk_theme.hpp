#pragma once
// The colours of the desk's cards.
#include <QColor>

class QWidget;

namespace tolvo::companion {

class ThemeStore;
enum class Role;

// The colour of a theme role for the desk's cards: from the desk's theme once a desk exists,
// else the nearest role of the widget's palette.
void use_desk_theme(const ThemeStore* theme);
QColor desk_colour(Role r, const QWidget* w);

}  // namespace tolvo::companion
