#include "Tolvo_Companion/app/shell/kit.hpp"

#include <QApplication>
#include <QDialog>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QTimer>

namespace tolvo::companion::kit {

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

QColor color(Role r) {
  static const InkSet ink{ThemeChoice{}};
  bool dark = QApplication::palette().color(QPalette::Window).lightness() < 128;
  Rgba c = ink.resolve(r, dark);
  QColor out(QRgb(0xff000000u | c.rgb));
  out.setAlphaF(float(c.alpha));
  return out;
}

QLabel* text(QWidget* parent, std::string_view s, int px, bool wraps, QFont::Weight weight, bool ink) {
  auto* l = new QLabel(q(s), parent);
  l->setProperty("desk", ink);
  l->setFont(face(px, weight));
  l->setWordWrap(wraps);
  return l;
}

QLabel* point_text(QWidget* parent, const QString& s, double points, QFont::Weight weight) {
  auto* l = new QLabel(s, parent);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPointSizeF(points);
  f.setWeight(weight);
  l->setFont(f);
  return l;
}

namespace {
QString css(const Line& l) {
  return QString("color: %1; font-size: %2px; font-weight: %3;")
      .arg(color(l.ink).name(QColor::HexArgb))
      .arg(l.size)
      .arg(l.semibold ? 600 : 400);
}
}  // namespace

QLabel* label(const Line& l, QWidget* parent, bool wrap) {
  auto* w = new QLabel(q(l.text), parent);
  w->setStyleSheet(css(l));
  w->setWordWrap(wrap);
  w->setTextFormat(Qt::PlainText);
  if (!l.help.empty()) w->setToolTip(q(l.help));
  return w;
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

QPushButton* flat_button(QWidget* parent, const QString& title, int points) {
  auto* b = new QPushButton(title, parent);
  b->setFlat(true);
  b->setCursor(Qt::PointingHandCursor);
  QFont f = b->font();
  f.setPointSize(points);
  f.setWeight(QFont::DemiBold);
  b->setFont(f);
  b->setAutoDefault(false);
  return b;
}

QPushButton* plain_button(const Line& l, QWidget* parent, std::function<void()> action) {
  auto* b = new QPushButton(q(l.text), parent);
  b->setFlat(true);
  b->setStyleSheet(css(l) + " border: none; text-align: left; padding: 0;");
  b->setCursor(Qt::PointingHandCursor);
  if (!l.help.empty()) b->setToolTip(q(l.help));
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] {
    if (action) action();
  });
  return b;
}

QPushButton* button(const QString& title, QWidget* parent, std::function<void()> action, const std::string& help) {
  auto* b = new QPushButton(title, parent);
  // Return presses only the button a sheet names its default, never one that had the focus.
  b->setAutoDefault(false);
  if (!help.empty()) b->setToolTip(q(help));
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
  return b;
}

QProgressBar* spinner(QWidget* parent, QSize size) {
  auto* p = new QProgressBar(parent);
  p->setObjectName("spinner");
  p->setRange(0, 0);
  p->setFixedSize(size);
  p->setTextVisible(false);
  return p;
}

QProgressBar* progress(QWidget* parent, const char* name, std::optional<double> fraction, int max_width) {
  auto* b = new QProgressBar(parent);
  b->setObjectName(name);
  b->setTextVisible(false);
  b->setMaximumWidth(max_width);
  if (fraction) {
    b->setRange(0, 1000);
    b->setValue(int(*fraction * 1000));
  } else {
    b->setRange(0, 0);
  }
  return b;
}

QLineEdit* field(QWidget* parent, const char* name, std::string_view placeholder, std::string_view help) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setPlaceholderText(q(placeholder));
  e->setToolTip(q(help));
  return e;
}

QWidget* row(QWidget* parent, int spacing, std::initializer_list<QWidget*> items, int flexible_after) {
  auto* w = new QWidget(parent);
  auto* h = bare<QHBoxLayout>(w, spacing);
  int i = 0;
  for (QWidget* item : items) {
    item->setParent(w);
    h->addWidget(item, i++ == flexible_after ? 1 : 0);
  }
  return w;
}

void gap(QBoxLayout* layout, int h) { layout->addSpacing(h); }

void clear(QWidget* box) {
  for (QObject* c : box->children())
    if (auto* w = qobject_cast<QWidget*>(c)) {
      // Later, since a signal of one of them may be running; unnamed and hidden meanwhile.
      w->hide();
      w->setObjectName(QString());
      w->deleteLater();
    }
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

QVBoxLayout* sheet_body(QDialog* d, const char* name, const QString& title, int width, int margin, int spacing) {
  d->setObjectName(name);
  d->setWindowTitle(title);
  d->setFixedWidth(width);
  auto* col = new QVBoxLayout(d);
  col->setContentsMargins(margin, margin, margin, margin);
  col->setSpacing(spacing);
  return col;
}

void keep_focus(QWidget* w, const QString& name) {
  if (name.isEmpty()) return;
  if (auto* f = w->findChild<QLineEdit*>(name)) {
    f->setFocus();
    f->setCursorPosition(int(f->text().size()));
  }
}

void fit(QDialog* d) {
  QTimer::singleShot(0, d, [d] { d->adjustSize(); });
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

void ClickRow::paintEvent(QPaintEvent* e) {
  QFrame::paintEvent(e);
  QPainter p(this);
  p.fillRect(0, 0, width(), 1, color(Role::line));
}

QLabel* heading(QBoxLayout* body, QWidget* parent, const Line& title, const Line& intro) {
  gap(body, 36);
  auto* t = named(label(title, parent), "title");
  body->addWidget(t);
  gap(body, 10);
  body->addWidget(label(intro, parent));
  return t;
}

QLabel* note(QBoxLayout* body, QWidget* parent, const Line& l) {
  gap(body, 8);
  auto* n = named(label(l, parent), "note");
  body->addWidget(n);
  return n;
}

QPushButton* add_button(QBoxLayout* body, QWidget* parent, const Line& l, const char* name, std::function<void()> action) {
  gap(body, 14);
  auto* add = named(plain_button(l, parent, std::move(action)), name);
  body->addWidget(add, 0, Qt::AlignLeft);
  return add;
}

}  // namespace tolvo::companion::kit
