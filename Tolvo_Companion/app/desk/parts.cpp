#include "Tolvo_Companion/app/desk/parts.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace tolvo::companion::deskui {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

QFont face(int px, QFont::Weight weight, bool serif) {
  QFont f;
  if (serif) {
    f.setFamily("serif");
    f.setStyleHint(QFont::Serif);
  }
  f.setPixelSize(px);
  f.setWeight(weight);
  return f;
}

void paint_text(QWidget* w, QColor c) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, c);
  p.setColor(QPalette::ButtonText, c);
  p.setColor(QPalette::Text, c);
  w->setPalette(p);
}


QLabel* text(QWidget* parent, std::string_view s, int px, bool wraps, QFont::Weight weight,
             bool ink) {
  auto* l = new QLabel(q(s), parent);
  l->setProperty("desk", ink);
  l->setFont(face(px, weight));
  l->setWordWrap(wraps);
  return l;
}


QLabel* card_title(QWidget* parent, std::string_view title) {
  auto* l = text(parent, title, 28, false, QFont::Medium, true);
  l->setFont(face(28, QFont::Medium, true));
  return l;
}

QPushButton* link_button(QWidget* parent, std::string_view title, int px) {
  auto* b = new QPushButton(q(title), parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  b->setFont(face(px, QFont::DemiBold));
  b->setAccessibleName(q(title));
  b->setProperty("desk_button", true);
  b->setStyleSheet("QPushButton { border: none; padding: 0; text-align: left; }");
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return b;
}

QWidget* row(QWidget* parent, int spacing, std::initializer_list<QWidget*> items, int flexible_after) {
  auto* w = new QWidget(parent);
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(spacing);
  int i = 0;
  for (QWidget* item : items) {
    item->setParent(w);
    h->addWidget(item, i++ == flexible_after ? 1 : 0);
  }
  return w;
}

void clear(QWidget* box) {
  for (QObject* c : box->children())
    if (auto* w = qobject_cast<QWidget*>(c)) {
      // Later, since a signal of one of them may be running; unnamed and hidden meanwhile.
      w->hide();
      w->setObjectName(QString());
      w->deleteLater();
    }
}


QMessageBox* question(QWidget* parent, std::string_view title, std::string_view message, std::string_view act,
                      bool destructive, QPushButton** confirm) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("alert");
  box->setWindowModality(Qt::WindowModal);
  box->setText(q(title));
  box->setInformativeText(q(message));
  *confirm = box->addButton(q(act), destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
  (*confirm)->setObjectName("confirm");
  (*confirm)->setAccessibleName(q(act));
  QPushButton* cancel = box->addButton("Cancel", QMessageBox::RejectRole);
  cancel->setObjectName("cancel");
  cancel->setAccessibleName("Cancel");
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  return box;
}

QPixmap mark_icon(bool allowed, QColor c, int px) {
  QPixmap pm(px, px);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r(1, 1, px - 2, px - 2);
  if (allowed) {
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawEllipse(r);
    QPainterPath tick;
    tick.moveTo(px * 0.28, px * 0.52);
    tick.lineTo(px * 0.44, px * 0.68);
    tick.lineTo(px * 0.72, px * 0.36);
    p.setPen(QPen(Qt::white, px / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tick);
  } else {
    p.setPen(QPen(c, px / 12.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(r.adjusted(0.5, 0.5, -0.5, -0.5));
    p.setPen(QPen(c, px / 9.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(px / 2.0, px * 0.27), QPointF(px / 2.0, px * 0.56));
    p.drawPoint(QPointF(px / 2.0, px * 0.72));
  }
  return pm;
}

}  // namespace tolvo::companion::deskui
