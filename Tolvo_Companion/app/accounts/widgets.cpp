#include "Tolvo_Companion/app/accounts/widgets.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

namespace tolvo::companion::view {

QColor color(Role r) {
  static const InkSet ink{ThemeChoice{}};
  bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
  Rgba c = ink.resolve(r, dark);
  QColor q(QRgb(0xff000000u | c.rgb));
  q.setAlphaF(float(c.alpha));
  return q;
}

QString qs(const std::string& s) { return QString::fromStdString(s); }

namespace {
QString css(const Line& l) {
  return QString("color: %1; font-size: %2px; font-weight: %3;")
      .arg(color(l.ink).name(QColor::HexArgb))
      .arg(l.size)
      .arg(l.semibold ? 600 : 400);
}
}  // namespace

QLabel* label(const Line& l, QWidget* parent, bool wrap) {
  auto* w = new QLabel(qs(l.text), parent);
  w->setStyleSheet(css(l));
  w->setWordWrap(wrap);
  w->setTextFormat(Qt::PlainText);
  if (!l.help.empty()) w->setToolTip(qs(l.help));
  return w;
}

QPushButton* plain_button(const Line& l, QWidget* parent, std::function<void()> action) {
  auto* b = new QPushButton(qs(l.text), parent);
  b->setFlat(true);
  b->setStyleSheet(css(l) + " border: none; text-align: left; padding: 0;");
  b->setCursor(Qt::PointingHandCursor);
  if (!l.help.empty()) b->setToolTip(qs(l.help));
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] {
    if (action) action();
  });
  return b;
}

void clear(QLayout* layout) {
  while (auto* item = layout->takeAt(0)) {
    if (auto* w = item->widget()) {
      // Out of the tree at once, so that lookups find only the new widgets; deleted later, as
      // the one being clicked may be among them.
      w->hide();
      w->setParent(nullptr);
      w->deleteLater();
    }
    if (auto* l = item->layout()) clear(l);  // a layout is its own item: deleted once, below
    delete item;
  }
}

void gap(QBoxLayout* layout, int h) { layout->addSpacing(h); }

QLabel* mark(const std::string& provider, const std::string& kind, int size, QWidget* parent) {
  // Drawn, not bundled: the provider's initial in a ring, in the secondary text colour.
  auto m = agent_mark(provider, kind);
  auto* w = new QLabel(qs(m.glyph), parent);
  w->setAlignment(Qt::AlignCenter);
  w->setFixedSize(size + 4, size + 4);
  w->setStyleSheet(QString("color: %1; border: 1px solid %1; border-radius: %2px; font-size: %3px; font-weight: 600;")
                       .arg(color(Role::dim).name())
                       .arg((size + 4) / 2)
                       .arg(size * 2 / 3));
  w->setAccessibleName(qs(m.image.value_or(m.symbol)));
  return w;
}

void ClickRow::paintEvent(QPaintEvent* e) {
  QFrame::paintEvent(e);
  QPainter p(this);
  p.fillRect(0, 0, width(), 1, color(Role::line));
}

MeterBar::MeterBar(const MeterBarView& v, QWidget* parent) : QWidget(parent), v_(v) {
  setAccessibleName(qs(v.label));
  setMaximumWidth(MeterBarView::kMaxWidth);
  setMinimumHeight(sizeHint().height());
}

QSize MeterBar::sizeHint() const { return {MeterBarView::kMaxWidth, 12 + 3 + 3 + MeterBarView::kHeight}; }

void MeterBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setOpacity(v_.opacity);
  p.setRenderHint(QPainter::Antialiasing);
  QFont f = font();
  f.setPixelSize(12);
  f.setWeight(QFont::DemiBold);
  p.setFont(f);
  p.setPen(color(Role::ink));
  QFontMetrics fm(f);
  p.drawText(0, fm.ascent(), qs(v_.name));
  int x = fm.horizontalAdvance(qs(v_.name)) + 6;
  f.setWeight(QFont::Normal);
  p.setFont(f);
  p.setPen(color(Role::dim));
  p.drawText(x, fm.ascent(), qs(v_.line));
  const int w = std::min(width(), MeterBarView::kMaxWidth), y = fm.height() + 3, h = MeterBarView::kHeight;
  QPainterPath track;
  track.addRoundedRect(QRectF(0, y, w, h), h / 2.0, h / 2.0);
  p.fillPath(track, color(Role::line));
  if (v_.fraction > 0) {
    QPainterPath fill;
    fill.addRoundedRect(QRectF(0, y, w * v_.fraction, h), h / 2.0, h / 2.0);
    p.fillPath(fill, color(v_.fill));
  }
}

}  // namespace tolvo::companion::view
