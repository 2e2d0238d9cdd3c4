#pragma once
// What the people views share: texts in the theme's roles, content drawn again from a model,
// Return on a window's marked default, and times between the models and Qt's date fields.
#include <QColor>
#include <QDateTime>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <string_view>

#include "Tolvo_Companion/core/theme/theme.hpp"
#include "Tolvo_Companion/core/text/words.hpp"

namespace tolvo::companion::peopleui {

enum class Ink { ink, dim, accent, danger };

// The theme's roles through the palette the widget draws with (ink, dim and accent are its window
// text, placeholder and highlight); danger has no palette role and comes from the theme.
QColor ink(Ink i, const QWidget* w);
// A wrapping text at a size in the layouts' points, in a role's colour.
QLabel* text(QWidget* parent, std::string_view s, double size = 13, Ink colour = Ink::ink, bool bold = false);
// Content rebuilt from the model on each change, after the event that changed it.
void replace(QVBoxLayout* body, QWidget*& content, QWidget* fresh);
// A window that is no dialog has no default button of its own: Return presses the one marked.
bool press_default(QWidget* w, QKeyEvent* e);
// Centres a window on the primary screen.
void centre(QWidget* w);
QDateTime qtime(Time t);
Time from_qtime(const QDateTime& d);

}  // namespace tolvo::companion::peopleui
