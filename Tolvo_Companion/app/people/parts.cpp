#include "Tolvo_Companion/app/people/parts.hpp"

#include <QApplication>
#include <QPushButton>
#include <QScreen>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"

namespace tolvo::companion::peopleui {

using kit::q;

QColor ink(Ink i, const QWidget* w) {
  QPalette pal = w ? w->palette() : QApplication::palette();
  switch (i) {
    case Ink::ink:
      return pal.color(QPalette::WindowText);
    case Ink::dim:
      return pal.color(QPalette::PlaceholderText);
    case Ink::accent:
      return pal.color(QPalette::Highlight);
    case Ink::danger: {
      static const InkSet theme{ThemeChoice{}};
      return qcolor(theme.resolve(Role::danger, pal.color(QPalette::Window).lightness() < 128));
    }
  }
  return {};
}

QLabel* text(QWidget* parent, std::string_view s, double size, Ink colour, bool bold) {
  // points as the layouts give them, at 96 dpi
  auto* l = kit::point_text(parent, q(s), size * 0.75, bold ? QFont::Bold : QFont::Normal);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, ink(colour, parent));
  l->setPalette(p);
  return l;
}

void replace(QVBoxLayout* body, QWidget*& content, QWidget* fresh) {
  if (content) {
    body->removeWidget(content);
    content->hide();
    content->deleteLater();
  }
  content = fresh;
  body->addWidget(content);
  content->show();
  // Texts keep their full height: the window grows with its content, never squeezes it.
  if (auto* w = body->parentWidget()) w->adjustSize();
}

bool press_default(QWidget* w, QKeyEvent* e) {
  if (e->key() != Qt::Key_Return && e->key() != Qt::Key_Enter) return false;
  for (auto* b : w->findChildren<QPushButton*>())
    if (b->isDefault() && b->isVisible() && b->isEnabled()) {
      b->click();
      return true;
    }
  return false;
}

void centre(QWidget* w) {
  if (auto* s = QGuiApplication::primaryScreen()) {
    auto g = s->availableGeometry();
    w->adjustSize();
    w->move(g.center() - QPoint(w->width() / 2, w->height() / 2));
  }
}

QDateTime qtime(Time t) {
  return QDateTime::fromMSecsSinceEpoch(std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}
Time from_qtime(const QDateTime& d) { return Time{std::chrono::milliseconds{d.toMSecsSinceEpoch()}}; }

}  // namespace tolvo::companion::peopleui
