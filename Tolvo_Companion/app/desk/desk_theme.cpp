#include "Tolvo_Companion/app/desk/desk_theme.hpp"

#include <QPalette>
#include <QWidget>

#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

namespace {

const ThemeStore*& desk_theme() {
  static const ThemeStore* t = nullptr;
  return t;
}

}  // namespace

void use_desk_theme(const ThemeStore* theme) { desk_theme() = theme; }

QColor desk_colour(Role r, const QWidget* w) {
  if (const ThemeStore* t = desk_theme()) return qcolor(t->ink().resolve(r, dark_for(t->scheme())));
  const QPalette& p = w->palette();
  switch (r) {
    case Role::dim: return p.color(QPalette::PlaceholderText);
    case Role::accent: return p.color(QPalette::Link);
    case Role::line: return p.color(QPalette::Mid);
    case Role::card: return p.color(QPalette::Base);
    case Role::well: return p.color(QPalette::AlternateBase);
    case Role::good: return QColor(0x2e7d32);
    case Role::danger: return QColor(0xc62828);
    default: return p.color(QPalette::WindowText);
  }
}

}  // namespace tolvo::companion
