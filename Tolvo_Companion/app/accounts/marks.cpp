#include "Tolvo_Companion/app/accounts/marks.hpp"

#include <QPainter>
#include <QPainterPath>
#include <map>
#include <vector>

#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using kit::color;
using kit::q;

QWidget* mark_widget(const std::string& provider, const std::string& kind, int size, QWidget* parent) {
  return new AgentMark(agent_mark(provider, kind), size, parent);
}

AgentMark::AgentMark(const MarkView& m, int size, QWidget* parent) : QWidget(parent), m_(m), size_(size) {
  setFixedSize(size + 4, size + 4);
  setAccessibleName(q(m.image.value_or(m.symbol)));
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

MeterBar::MeterBar(const MeterBarView& v, QWidget* parent) : QWidget(parent), v_(v) {
  setAccessibleName(q(v.label));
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
  p.drawText(0, fm.ascent(), q(v_.name));
  int x = fm.horizontalAdvance(q(v_.name)) + 6;
  f.setWeight(QFont::Normal);
  p.setFont(f);
  p.setPen(color(Role::dim));
  p.drawText(x, fm.ascent(), q(v_.line));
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

}  // namespace tolvo::companion
