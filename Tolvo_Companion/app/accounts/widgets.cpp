#include "Tolvo_Companion/app/accounts/widgets.hpp"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <map>
#include <vector>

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

QWidget* mark(const std::string& provider, const std::string& kind, int size, QWidget* parent) {
  return new AgentMark(agent_mark(provider, kind), size, parent);
}

AgentMark::AgentMark(const MarkView& m, int size, QWidget* parent) : QWidget(parent), m_(m), size_(size) {
  setFixedSize(size + 4, size + 4);
  setAccessibleName(qs(m.image.value_or(m.symbol)));
}

// The marks are drawn here rather than read from files: one small outline each, in the colour
// of secondary text.
void AgentMark::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double s = size_, o = 2;
  QPen pen(color(Role::dim), std::max(1.2, s / 12));
  pen.setJoinStyle(Qt::RoundJoin);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  auto at = [&](double x, double y) { return QPointF(o + x * s, o + y * s); };
  const std::string image = m_.image.value_or("");
  QPainterPath path;
  // Marks made of straight strokes, as points on a unit square; a negative x starts a new
  // stroke; a stroke that ends where it began draws a closed outline.
  static const std::map<std::string, std::vector<QPointF>> strokes = {
      {"mark-codex", {{0.3, 0.25}, {0.08, 0.5}, {0.3, 0.75}, {-1, 0}, {0.7, 0.25}, {0.92, 0.5}, {0.7, 0.75}, {-1, 0},
                      {0.58, 0.18}, {0.42, 0.82}}},
      {"mark-grok", {{0.58, 0.08}, {0.22, 0.55}, {0.5, 0.55}, {0.42, 0.92}, {0.78, 0.45}, {0.5, 0.45}, {0.58, 0.08}}},
      {"mark-cursor", {{0.2, 0.1}, {0.2, 0.85}, {0.4, 0.65}, {0.55, 0.92}, {0.65, 0.87}, {0.52, 0.6}, {0.8, 0.6}, {0.2, 0.1}}},
      {"mark-bedrock", {{0.5, 0.08}, {0.9, 0.3}, {0.9, 0.72}, {0.5, 0.94}, {0.1, 0.72}, {0.1, 0.3}, {0.5, 0.08}, {-1, 0},
                        {0.1, 0.3}, {0.5, 0.52}, {0.9, 0.3}, {-1, 0}, {0.5, 0.52}, {0.5, 0.94}}},
  };
  if (auto it = strokes.find(image); it != strokes.end()) {
    bool start = true;
    for (const auto& pt : it->second) {
      if (pt.x() < 0) {
        start = true;
        continue;
      }
      if (start)
        path.moveTo(at(pt.x(), pt.y()));
      else
        path.lineTo(at(pt.x(), pt.y()));
      start = false;
    }
  } else if (image == "mark-claude") {  // a speech bubble
    path.addRoundedRect(QRectF(at(0.08, 0.12), at(0.92, 0.7)), s * 0.15, s * 0.15);
    path.moveTo(at(0.3, 0.7));
    path.lineTo(at(0.22, 0.9));
    path.lineTo(at(0.48, 0.7));
  } else if (image == "mark-gemini") {  // a four-pointed sparkle
    path.moveTo(at(0.5, 0.05));
    path.quadTo(at(0.55, 0.45), at(0.95, 0.5));
    path.quadTo(at(0.55, 0.55), at(0.5, 0.95));
    path.quadTo(at(0.45, 0.55), at(0.05, 0.5));
    path.quadTo(at(0.45, 0.45), at(0.5, 0.05));
  } else {  // a person in a circle
    path.addEllipse(QRectF(at(0.05, 0.05), at(0.95, 0.95)));
    path.addEllipse(QRectF(at(0.35, 0.22), at(0.65, 0.52)));
    path.moveTo(at(0.2, 0.82));
    path.quadTo(at(0.5, 0.5), at(0.8, 0.82));
  }
  p.drawPath(path);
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
