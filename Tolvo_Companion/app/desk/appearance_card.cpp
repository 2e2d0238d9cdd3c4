#include "Tolvo_Companion/app/desk/appearance_card.hpp"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {

QColor role(const ThemeStore& s, Role r) { return qcolor(s.ink().resolve(r, dark_for(s.scheme()))); }
QColor tone(uint32_t rgb) { return qcolor(Rgba{rgb, 1.0}); }

void capsule(QPainter& p, QRectF r, QColor c) {
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
}

// One half of a preview in the theme's own fixed tones.
void half(QPainter& p, QRectF r, const ThemeTones& t) {
  p.fillRect(r, tone(t.bg));
  QRectF card(r.left() + 8, r.top() + 8, r.width() - 16, 7 + 5 + 4 + 4 + 7);
  p.setPen(QPen(tone(t.line), 1));
  p.setBrush(tone(t.card));
  p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
  capsule(p, QRectF(card.left() + 7, card.top() + 7, 34, 5), tone(t.ink));
  capsule(p, QRectF(card.left() + 7, card.top() + 16, 24, 4), tone(t.dim));
  capsule(p, QRectF(r.left() + 8, card.bottom() + 6, 26, 9), tone(t.accent));
}

// The tile as one element for assistive tools: its value and two named actions.
class TileAccessible : public QAccessibleWidget {
 public:
  explicit TileAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
  ThemeTileView* view() const { return static_cast<ThemeTileView*>(widget()); }
  QString text(QAccessible::Text t) const override {
    auto tile = view()->tile();
    switch (t) {
      case QAccessible::Name: return q(tile.name);
      case QAccessible::Value: return q(tile.value());
      case QAccessible::Description: return q(tile.help());
      default: return QAccessibleWidget::text(t);
    }
  }
  QAccessible::State state() const override {
    auto s = QAccessibleWidget::state();
    s.selected = view()->tile().in_use();
    return s;
  }
  int childCount() const override { return 0; }
  QAccessibleInterface* child(int) const override { return nullptr; }
  QStringList actionNames() const override {
    return {QAccessibleActionInterface::pressAction(), "Use for light only", "Use for dark only"};
  }
  void doAction(const QString& name) override {
    if (name == QAccessibleActionInterface::pressAction()) view()->use_both();
    if (name == "Use for light only") view()->use_light();
    if (name == "Use for dark only") view()->use_dark();
  }
};

QAccessibleInterface* tile_accessible(const QString&, QObject* o) {
  auto* w = qobject_cast<QWidget*>(o);
  return w && o->property("theme_tile").toBool() ? new TileAccessible(w) : nullptr;
}


QPushButton* mode_button(QWidget* parent, const char* title) {
  auto* b = new QPushButton(title, parent);
  b->setObjectName(QString(title).toLower());
  b->setCheckable(true);
  b->setFont(face(11, QFont::DemiBold));
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

ThemeTileView::ThemeTileView(QWidget* parent, ThemeStore& store, const ThemePalette& palette)
    : QWidget(parent), store_(store), palette_(palette) {
  setObjectName(QString::fromStdString("theme:" + palette.id));
  // Before anything asks for this widget's interface (the first one made is kept).
  QAccessible::installFactory(tile_accessible);
  setProperty("theme_tile", true);
  setMinimumWidth(desk::kTileMin);
  setCursor(Qt::PointingHandCursor);
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 84 + 8, 0, 0);
  v->setSpacing(8);
  auto* name = text(this, palette.name, 13, false, QFont::DemiBold, true);
  v->addWidget(name);
  light_ = mode_button(this, "Light");
  dark_ = mode_button(this, "Dark");
  light_->setToolTip(q(AppearanceWords::one(palette.name, false)));
  dark_->setToolTip(q(AppearanceWords::one(palette.name, true)));
  connect(light_, &QPushButton::clicked, this, [this] { use_light(); });
  connect(dark_, &QPushButton::clicked, this, [this] { use_dark(); });
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  buttons->addWidget(light_);
  buttons->addWidget(dark_);
  buttons->addStretch(1);
  v->addLayout(buttons);
  refresh();
}

void ThemeTileView::refresh() {
  auto t = tile();
  setToolTip(q(t.help()));
  for (auto [b, on] : {std::pair{light_, t.light}, std::pair{dark_, t.dark}}) {
    b->setChecked(on);
    b->setStyleSheet(on ? QString("QPushButton { background: %1; color: %2; border: none; border-radius: 9px; "
                                  "padding: 3px 9px; }")
                              .arg(role(store_, Role::accent).name(), role(store_, Role::on_accent).name())
                        : QString("QPushButton { background: transparent; color: %1; border: 1px solid %2; "
                                  "border-radius: 9px; padding: 3px 9px; }")
                              .arg(role(store_, Role::dim).name(), role(store_, Role::line).name()));
  }
  for (auto* l : findChildren<QLabel*>()) paint_text(l, role(store_, Role::ink));
  update();
}

void ThemeTileView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = preview();
  QPainterPath clip;
  clip.addRoundedRect(r, 12, 12);
  p.save();
  p.setClipPath(clip);
  half(p, QRectF(r.left(), r.top(), r.width() / 2, r.height()), palette_.light);
  half(p, QRectF(r.center().x(), r.top(), r.width() / 2, r.height()), palette_.dark);
  p.restore();
  auto t = tile();
  double w = t.outline();
  p.setPen(QPen(role(store_, t.in_use() ? Role::accent : Role::line), w));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(r.adjusted(w / 2, w / 2, -w / 2, -w / 2), 12, 12);
}

void ThemeTileView::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint())) use_both();
}

AppearanceCard::AppearanceCard(QWidget* parent, ThemeStore& store) : QWidget(parent), store_(store) {
  setObjectName("card:Appearance");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 36, 0, 0);
  v->setSpacing(0);
  auto* title = card_title(this, "Appearance");
  v->addWidget(title);
  v->addSpacing(10);
  v->addWidget(text(this, AppearanceWords::line, 15));
  v->addSpacing(18);
  auto* picker = new QWidget(this);
  auto* ph = new QHBoxLayout(picker);
  ph->setContentsMargins(0, 0, 0, 0);
  ph->setSpacing(0);
  picker->setMaximumWidth(240);
  picker->setToolTip(q(AppearanceWords::scheme));
  picker->setAccessibleName("Color scheme");
  for (Appearance a : AppearanceKind::all) {
    auto* b = new QPushButton(q(AppearanceKind::title(a)), picker);
    b->setObjectName(QString::fromStdString("scheme:" + AppearanceKind::id(a)));
    b->setCheckable(true);
    connect(b, &QPushButton::clicked, this, [this, a] { store_.set_scheme(a); });
    schemes_[size_t(a)] = b;
    ph->addWidget(b);
  }
  v->addWidget(row(this, 16, {text(this, "Color scheme", 17, false, QFont::DemiBold, true), picker}, 0));
  v->addSpacing(6);
  v->addWidget(text(this, AppearanceWords::scheme, 14));
  v->addSpacing(22);
  v->addWidget(text(this, "Themes", 17, false, QFont::DemiBold, true));
  v->addSpacing(6);
  v->addWidget(text(this, AppearanceWords::themes, 14));
  v->addSpacing(14);
  grid_ = new QGridLayout;
  grid_->setHorizontalSpacing(desk::kTileGap);
  grid_->setVerticalSpacing(16);
  v->addLayout(grid_);
  v->addStretch(1);
  for (const auto& p : ThemeCatalog::all()) tiles_.push_back(new ThemeTileView(this, store_, p));
  lay_out();
  refresh();
}

void AppearanceCard::refresh() {
  for (Appearance a : AppearanceKind::all) schemes_[size_t(a)]->setChecked(store_.scheme() == a);
  for (auto* t : tiles_) t->refresh();
}

void AppearanceCard::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  lay_out();
}

void AppearanceCard::lay_out() {
  int n = desk::tile_columns(width());
  if (n == columns_) return;
  columns_ = n;
  for (auto* t : tiles_) grid_->removeWidget(t);
  for (int c = 0; c < grid_->columnCount(); ++c) grid_->setColumnStretch(c, 0);
  for (size_t i = 0; i < tiles_.size(); ++i) grid_->addWidget(tiles_[i], int(i) / n, int(i) % n, Qt::AlignTop);
  for (int c = 0; c < n; ++c) grid_->setColumnStretch(c, 1);
}

}  // namespace tolvo::companion
