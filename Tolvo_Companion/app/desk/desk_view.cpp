#include "Tolvo_Companion/app/desk/desk_view.hpp"

#include "Tolvo_Companion/app/desk/appearance_card.hpp"
#include "Tolvo_Companion/app/desk/cards.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"

#include <QAccessible>
#include <QHBoxLayout>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>

#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/update/area.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {

using desk::Element;
namespace W = desk::DeskWords;
using namespace kit;

namespace {

QColor colour(const InkSet& ink, Role r, bool dark) { return qcolor(ink.resolve(r, dark)); }

// Title, flexible gap and a switch, over a note: the login and lid rows.
QWidget* switch_row(QWidget* parent, std::string_view title, std::string_view help, QCheckBox** sw, QLabel** note) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  auto* t = text(w, title, 17, false, QFont::DemiBold, true);
  *sw = new QCheckBox(w);
  (*sw)->setAccessibleName(q(title));
  (*sw)->setToolTip(q(help));
  v->addWidget(row(w, 16, {t, *sw}, 0));
  *note = text(w, "", 14);
  (*note)->setObjectName("note");
  v->addWidget(*note);
  return w;
}

// A row with a 1-point rule along its top edge.
class RuledRow : public QWidget {
 public:
  RuledRow(QWidget* parent, QColor line) : QWidget(parent), line_(line) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(0, 0, width(), 1, line_);
  }

 private:
  QColor line_;
};

}  // namespace

RemoteTile::RemoteTile(QWidget* parent, const InkSet& ink) : QAbstractButton(parent), ink_(ink) {
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  setAccessibleName("Remote control");
  setMinimumHeight(sizeHint().height());
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void RemoteTile::show_state(bool on, bool dark) {
  dark_ = dark;
  setChecked(on);
  setToolTip(q(desk::RemoteWords::help(on)));
  setAccessibleDescription(q(desk::RemoteWords::state(on)));
  update();
}

void RemoteTile::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  p.setPen(QPen(colour(ink_, Role::line, dark_), 1));
  p.setBrush(colour(ink_, Role::well, dark_));
  p.drawRoundedRect(r, 22, 22);
  QRectF dot = indicator();
  bool on = isChecked();
  if (on) {
    // The glow: the accent at 0.55, fading over 14 points around the disc.
    QColor glow = colour(ink_, Role::accent, dark_);
    QRadialGradient g(dot.center(), dot.width() / 2 + 14);
    glow.setAlphaF(0.55f);
    g.setColorAt(dot.width() / 2 / (dot.width() / 2 + 14), glow);
    glow.setAlphaF(0);
    g.setColorAt(1, glow);
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawEllipse(dot.center(), dot.width() / 2 + 14, dot.width() / 2 + 14);
  }
  p.setPen(QPen(colour(ink_, Role::card, dark_), 8));
  p.setBrush(colour(ink_, on ? Role::accent : Role::line, dark_));
  p.drawEllipse(dot.adjusted(4, 4, -4, -4));
  p.setPen(colour(ink_, Role::ink, dark_));
  int x = int(dot.right()) + 18;
  p.setFont(face(20, QFont::DemiBold));
  QFontMetrics big(p.font());
  int top = int(dot.center().y()) - (big.height() + 4 + QFontMetrics(face(15)).height()) / 2;
  p.drawText(x, top + big.ascent(), "Remote control");
  p.setFont(face(15));
  p.setPen(colour(ink_, Role::dim, dark_));
  p.drawText(x, top + big.height() + 4 + QFontMetrics(p.font()).ascent(), q(desk::RemoteWords::state(on)));
  if (!isEnabled()) {
    QColor veil = colour(ink_, Role::well, dark_);
    veil.setAlphaF(0.4f);
    p.setPen(Qt::NoPen);
    p.setBrush(veil);
    p.drawRoundedRect(r, 22, 22);
  }
}

DeskPanel::DeskPanel(QWidget* parent, const InkSet& ink) : QWidget(parent), ink_(ink) {
  setMaximumWidth(kMaxWidth);
}

void DeskPanel::show_state(bool on, bool dark) {
  on_ = on;
  dark_ = dark;
  update();
}

void DeskPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath card;
  card.addRoundedRect(QRectF(rect()), kRadius, kRadius);
  p.fillPath(card, colour(ink_, Role::card, dark_));
  p.setClipPath(card);
  QPainterPath bar;
  bar.addRoundedRect(QRectF(stripe()), 4, 4);
  p.fillPath(bar, colour(ink_, on_ ? Role::accent : Role::line, dark_));
}

DeskView::DeskView(ShellContext& ctx, ThemeStore& theme, std::string version, QWidget* parent)
    : DeskWindow(ctx, Bare{}), ctx_(ctx), theme_(theme), version_(std::move(version)) {
  setParent(parent);
  setWindowTitle(q(W::title));
  setObjectName("desk");
  resize(kWidth, kHeight);
  setMinimumSize(kMinWidth, kMinHeight);
  use_desk_theme(&theme_);
  build();
  update_from_bridge();
}

DeskView::~DeskView() { use_desk_theme(nullptr); }

// The scrolling content: the background with its glow from the window's top-leading corner,
// and the panel's shadow, 18 points down, softened over 30 points.
class DeskBackdrop : public QWidget {
 public:
  DeskBackdrop(QWidget* parent, const InkSet& ink, const bool& dark) : QWidget(parent), ink_(ink), dark_(dark) {}
  QWidget* panel = nullptr;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), colour(ink_, Role::bg, dark_));
    QColor glow = colour(ink_, Role::accent, dark_);
    QRadialGradient g(mapFrom(window(), QPoint(0, 0)), 520);
    glow.setAlphaF(0.16f);
    g.setColorAt(0, glow);
    glow.setAlphaF(0);
    g.setColorAt(1, glow);
    p.fillRect(rect(), g);
    if (!panel) return;
    // The shadow is drawn once per panel size and colour, then only copied.
    QColor sh = colour(ink_, Role::shadow, dark_);
    if (shadow_.isNull() || shadow_size_ != panel->size() || shadow_colour_ != sh) {
      shadow_size_ = panel->size();
      shadow_colour_ = sh;
      shadow_ = QPixmap(panel->size() + QSize(60, 60));
      shadow_.fill(Qt::transparent);
      QPainter sp(&shadow_);
      sp.setRenderHint(QPainter::Antialiasing);
      sp.setPen(Qt::NoPen);
      const int steps = 10;
      QRectF r(30, 30, panel->width(), panel->height());
      for (int i = steps; i >= 1; --i) {
        QColor c = sh;
        c.setAlphaF(float(sh.alphaF() / steps));
        sp.setBrush(c);
        double grow = 30.0 * i / steps;
        sp.drawRoundedRect(r.adjusted(-grow, -grow, grow, grow), 28 + grow, 28 + grow);
      }
    }
    p.drawPixmap(panel->geometry().topLeft() + QPoint(-30, 18 - 30), shadow_);
  }

 private:
  const InkSet& ink_;
  const bool& dark_;
  QPixmap shadow_;
  QSize shadow_size_;
  QColor shadow_colour_;
};

void DeskView::showEvent(QShowEvent* e) {
  DeskWindow::showEvent(e);
  ctx_.bridge.start();
  // Until the current question has been answered, every showing of the window asks it.
  if (!consent_ && Consent::load(ctx_.defaults, ctx_.bridge.bundle(), consent_version).needs_asking()) ask_consent();
}

void DeskView::ask_consent() {
  auto* sheet = new ConsentSheet(ctx_.defaults, ctx_.bridge.bundle(), this, consent_version);
  sheet->setObjectName("consent");
  sheet->setAttribute(Qt::WA_DeleteOnClose);
  consent_ = sheet;
  // Over the window once it is on screen; only its own Continue closes it.
  QPointer<ConsentSheet> s = sheet;
  QTimer::singleShot(0, this, [s] {
    if (s) s->open();
  });
}

void DeskView::add(Element e, QWidget* w, int gap) {
  w->setObjectName(w->objectName().isEmpty() ? QString("element:%1").arg(int(e)) : w->objectName());
  elements_[e] = w;
  if (gap > 0) {
    // The gap is a top margin of a wrapper, so a hidden element leaves no gap either.
    auto* box = new QWidget(panel_);
    auto* v = new QVBoxLayout(box);
    v->setContentsMargins(0, gap, 0, 0);
    v->setSpacing(0);
    w->setParent(box);
    v->addWidget(w);
    elements_[e] = box;
    box->setObjectName(QString("element:%1").arg(int(e)));
    col_->addWidget(box);
  } else {
    col_->addWidget(w);
  }
}

QWidget* DeskView::element(Element e) const {
  auto it = elements_.find(e);
  return it == elements_.end() ? nullptr : it->second;
}

std::vector<Element> DeskView::shown() const {
  std::vector<std::pair<int, Element>> ys;
  for (const auto& [e, w] : elements_)
    if (!w->isHidden()) ys.push_back({w->mapTo(panel_, QPoint()).y() * 64 + int(e), e});
  std::sort(ys.begin(), ys.end());
  std::vector<Element> out;
  for (const auto& [y, e] : ys) out.push_back(e);
  return out;
}

void DeskView::build() {
  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  scroll->viewport()->setAutoFillBackground(false);
  auto* content = new DeskBackdrop(scroll, theme_.ink(), dark_);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
  auto* v = new QVBoxLayout(content);
  v->setContentsMargins(36, 36, 36, 36);
  auto* h = new QHBoxLayout;
  panel_ = new DeskPanel(content, theme_.ink());
  panel_->setObjectName("panel");
  content->panel = panel_;
  h->addStretch(1);
  h->addWidget(panel_, 100);
  h->addStretch(1);
  v->addStretch(1);
  v->addLayout(h);
  v->addStretch(1);
  scroll->setWidget(content);

  col_ = new QVBoxLayout(panel_);
  col_->setContentsMargins(40, 42, 40, 32);
  col_->setSpacing(10);
  col_->setAlignment(Qt::AlignTop);

  // 1: the name row, display and edit forms.
  auto* name_row = new QWidget(panel_);
  auto* nv = new QVBoxLayout(name_row);
  nv->setContentsMargins(0, 0, 0, 0);
  display_ = new QWidget(name_row);
  name_ = new QLabel(display_);
  name_->setProperty("desk", true);
  name_->setObjectName("name");
  name_->setFont(face(52, QFont::Medium, true));
  name_->setWordWrap(true);
  auto* rename = link_button(display_, "Rename");
  rename->setObjectName("rename");
  rename->setToolTip(q(W::rename_help));
  auto* dh = new QHBoxLayout(display_);
  dh->setContentsMargins(0, 0, 0, 0);
  dh->setSpacing(16);
  dh->addWidget(name_, 1, Qt::AlignBaseline);
  dh->addWidget(rename, 0, Qt::AlignBaseline);
  connect(rename, &QPushButton::clicked, this, [this] { start_rename(); });
  edit_ = new QWidget(name_row);
  auto* ev = new QVBoxLayout(edit_);
  ev->setContentsMargins(0, 0, 0, 0);
  field_ = new QLineEdit(edit_);
  field_->setObjectName("draft");
  field_->setFrame(false);
  field_->setPlaceholderText(q(W::name_placeholder));
  field_->setFont(face(32, QFont::Medium, true));
  auto* save = link_button(edit_, "Save");
  save->setObjectName("save");
  auto* cancel = link_button(edit_, "Cancel");
  cancel->setObjectName("cancel");
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(16);
  buttons->addStretch(1);
  buttons->addWidget(save);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  ev->addWidget(field_);
  ev->addLayout(buttons);
  connect(save, &QPushButton::clicked, this, [this] { save_name(); });
  connect(cancel, &QPushButton::clicked, this, [this] {
    renaming_ = false;
    update_from_bridge();
  });
  nv->addWidget(display_);
  nv->addWidget(edit_);
  add(Element::name_row, name_row);

  add(Element::rename_note, text(panel_, "", 14), 8);
  add(Element::name_help, text(panel_, W::name_help, 14), 8);
  add(Element::status_line, text(panel_, "", 18), 16);

  tile_ = new RemoteTile(panel_, theme_.ink());
  tile_->setObjectName("tile");
  connect(tile_, &QAbstractButton::clicked, this, [this] { ctx_.bridge.spawn(ctx_.bridge.toggle()); });
  add(Element::tile, tile_, 28);
  add(Element::reach_help, text(panel_, desk::RemoteWords::reach, 15), 16);
  auto* heading = text(panel_, "Phones", 28, false, QFont::Medium, true);
  heading->setFont(face(28, QFont::Medium, true));
  add(Element::phones_heading, heading, 36);

  // 8: the list or the empty state.
  auto* list = new QWidget(panel_);
  auto* lv = new QVBoxLayout(list);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->setSpacing(0);
  phones_ = new QWidget(list);
  phones_->setObjectName("phones");
  new QVBoxLayout(phones_);
  phones_->layout()->setContentsMargins(0, 8, 0, 0);
  phones_->layout()->setSpacing(0);
  empty_ = new QWidget(list);
  empty_->setObjectName("empty");
  auto* emv = new QVBoxLayout(empty_);
  emv->setContentsMargins(0, 14, 0, 0);
  emv->setSpacing(6);
  emv->addWidget(text(empty_, W::no_phone, 17));
  emv->addWidget(text(empty_, W::intro, 15));
  lv->addWidget(phones_);
  lv->addWidget(empty_);
  add(Element::phones, list);
  add(Element::phone_note, text(panel_, "", 14), 8);

  joined_ = new QWidget(panel_);
  new QVBoxLayout(joined_);
  joined_->layout()->setContentsMargins(0, 0, 0, 0);
  add(Element::joined, joined_);
  owners_ = new QWidget(panel_);
  new QVBoxLayout(owners_);
  owners_->layout()->setContentsMargins(0, 0, 0, 0);
  add(Element::owner_notices, owners_);
  auto* dismiss = link_button(panel_, "Dismiss", 14);
  dismiss->setObjectName("dismiss");
  dismiss->setAccessibleName("Dismiss the new owners");
  connect(dismiss, &QPushButton::clicked, this, [this] { ctx_.people.dismiss_owner_notices(); });
  auto* dismiss_row = row(panel_, 0, {dismiss});
  static_cast<QHBoxLayout*>(dismiss_row->layout())->addStretch(1);
  add(Element::dismiss, dismiss_row, 4);

  auto* joins_text = text(panel_, "", 15, true, QFont::Normal, true);
  joins_text->setObjectName("joins");
  auto* review = link_button(panel_, "Review");
  review->setToolTip(q(W::review_help));
  connect(review, &QPushButton::clicked, this, [this] { ctx_.people.show_joins(); });
  add(Element::join_requests, row(panel_, 12, {joins_text, review}, 0), 10);

  // The registered cards in their places; a card without one follows the appearance card.
  std::map<Element, std::vector<QWidget*>> placed;
  std::vector<QWidget*> unplaced;
  for (const auto& card : registered_cards()) {
    QWidget* w = card.make(ctx_, panel_);
    if (!w) continue;
    w->setObjectName(QString::fromStdString("card:" + card.name));
    follow_cards(w);
    if (auto at = desk::place_of(card.name))
      placed[*at].push_back(w);
    else
      unplaced.push_back(w);
  }
  auto cards_at = [&](Element e) {
    auto it = placed.find(e);
    if (it == placed.end()) return;
    for (QWidget* w : it->second) {
      elements_.emplace(e, w);
      // The people card holds both the invite entry and the owner setup.
      if (e == Element::invite) elements_.emplace(Element::owner_setup, w);
      col_->addWidget(w);
    }
  };
  if (!placed.contains(Element::appearance)) {
    appearance_ = new AppearanceCard(panel_, theme_);
    placed[Element::appearance].push_back(appearance_);
  }
  for (int e = int(Element::invite); e <= int(Element::appearance); ++e) cards_at(Element(e));
  for (QWidget* w : unplaced) col_->addWidget(w);

  QLabel* note = nullptr;
  add(Element::login, switch_row(panel_, W::login_title, W::login_help, &login_, &note), 28);
  connect(login_, &QCheckBox::clicked, this, [this](bool on) { ctx_.lid_login.set_login(on); });
  auto* lid = switch_row(panel_, W::lid_title, W::lid_help, &lid_, &note);
  lid->setAccessibleName(q(W::lid_title));
  add(Element::lid, lid, 22);
  connect(lid_, &QCheckBox::clicked, this, [this](bool on) { ctx_.lid_login.set_lid(on); });
  cards_at(Element::privacy);

  // 30: updates. Update asks first (the alert that follows the link's prompt); Check now looks
  // at once.
  auto* updates = new QWidget(panel_);
  auto* uv = new QVBoxLayout(updates);
  uv->setContentsMargins(0, 0, 0, 0);
  uv->setSpacing(6);
  update_ = link_button(updates, "Update");
  update_->setToolTip(q(W::update_help));
  connect(update_, &QPushButton::clicked, this, [this] { ctx_.updates.set(&UpdateState::update_prompt, true); });
  check_ = link_button(updates, "Check now");
  check_->setToolTip(q(W::check_help));
  connect(check_, &QPushButton::clicked, this, [this] { ctx_.updates.check_for_update(true); });
  uv->addWidget(row(updates, 16, {text(updates, "Updates", 17, false, QFont::DemiBold, true), update_, check_}, 0));
  uv->addWidget(text(updates, W::updates_note, 14));
  auto* second = text(updates, "", 14);
  second->setObjectName("update_note");
  uv->addWidget(second);
  add(Element::updates, updates, 22);

  auto* version = text(panel_, version_, 13, false);
  version->setTextInteractionFlags(Qt::TextSelectableByMouse);
  add(Element::version, version, 22);
}

void DeskView::apply_look() {
  dark_ = dark_for(theme_.scheme());
  const InkSet& ink = theme_.ink();
  QColor inkc = colour(ink, Role::ink, dark_), dim = colour(ink, Role::dim, dark_),
         accent = colour(ink, Role::accent, dark_);
  paint_text(panel_, inkc);
  paint_text(field_, inkc);
  // Only the desk's own texts: the cards colour theirs.
  for (auto* l : panel_->findChildren<QLabel*>())
    if (l->property("desk").isValid()) paint_text(l, l->property("desk").toBool() ? inkc : dim);
  for (auto* b : panel_->findChildren<QAbstractButton*>())
    if (b->property("desk_button").isValid()) {
      paint_text(b, b->property("dim").toBool() ? dim : accent);
      QPalette pal = b->palette();
      pal.setColor(QPalette::Disabled, QPalette::ButtonText, dim);
      b->setPalette(pal);
    }
}

namespace {
QLabel* label_in(QWidget* w) {
  if (auto* l = qobject_cast<QLabel*>(w)) return l;
  return w->findChild<QLabel*>();
}
}  // namespace

void DeskView::follow_cards(QWidget* w) {
  // Each desk card follows the bridge itself, once, for as long as this view lives.
  auto follow = [this](QWidget* x) {
    if (auto* card = dynamic_cast<DeskCard*>(x))
      card_follows_.push_back(ctx_.bridge.follow([card, alive = QPointer<QWidget>(x)] {
        if (alive) card->bridge_changed();
      }));
  };
  follow(w);
  for (auto* x : w->findChildren<QWidget*>()) follow(x);
}

void DeskView::update_from_bridge() {
  const Published& s = ctx_.bridge.state();
  const PeopleState& p = ctx_.people.state();
  std::string name_note = hide_name_note_ ? "" : s.name_note;
  auto shown = desk::column({p, name_note, p.phone_note});
  for (auto& [e, w] : elements_) w->setVisible(std::find(shown.begin(), shown.end(), e) != shown.end());

  name_->setText(q(s.name));
  display_->setVisible(!renaming_);
  edit_->setVisible(renaming_);
  label_in(element(Element::rename_note))->setText(q(name_note));
  label_in(element(Element::status_line))->setText(q(s.line));
  tile_->setEnabled(s.ready);
  tile_->show_state(s.on, dark_for(theme_.scheme()));
  panel_->show_state(s.on, dark_for(theme_.scheme()));
  label_in(element(Element::phone_note))->setText(q(p.phone_note));

  bool busy = p.phone_busy;
  bool dark = dark_for(theme_.scheme());
  if (!phones_built_ || p.phones != phones_shown_ || busy != phones_busy_shown_ || dark != phones_dark_)
    rebuild_phones();
  phones_->setVisible(!p.phones.empty());
  empty_->setVisible(p.phones.empty());

  if (p.joined != joined_shown_ || p.owner_notices != owners_shown_) {
    joined_shown_ = p.joined;
    owners_shown_ = p.owner_notices;
    const auto now = std::chrono::system_clock::now();
    const auto calendar = Calendar::current();
    const auto locale = current_locale();
    clear(joined_);
    for (const auto& n : p.joined) joined_->layout()->addWidget(text(joined_, W::notice(n, now, calendar, locale), 14));
    clear(owners_);
    for (const auto& n : p.owner_notices) owners_->layout()->addWidget(text(owners_, W::notice(n, now, calendar, locale), 14));
    look_dirty_ = true;
  }
  if (auto* l = element(Element::join_requests)->findChild<QLabel*>("joins")) l->setText(q(W::join_line(p.joins)));

  const LidLoginState& m = ctx_.lid_login.state();
  login_->setChecked(m.login_on);
  element(Element::login)->findChild<QLabel*>("note")->setText(q(W::login_note(m.login_note)));
  lid_->setChecked(m.lid_on);
  element(Element::lid)->findChild<QLabel*>("note")->setText(q(m.lid_note));
  const UpdateState& u = ctx_.updates.state();
  update_->setVisible(!u.update_ready.empty());
  update_->setEnabled(!u.update_busy);
  check_->setEnabled(!u.update_busy);
  auto* second = element(Element::updates)->findChild<QLabel*>("update_note");
  second->setText(q(u.update_note));
  second->setVisible(!u.update_note.empty());
  follow_update_prompt();
  // Colours again only when the theme, the mode or the set of texts changed.
  if (look_dirty_ || !look_ink_ || !(*look_ink_ == theme_.ink()) || look_dark_ != dark_for(theme_.scheme())) {
    apply_look();
    look_ink_ = theme_.ink();
    look_dark_ = dark_;
    look_dirty_ = false;
  }
  update();
  if (appearance_) appearance_->refresh();
}

void DeskView::rebuild_phones() {
  const PeopleState& s = ctx_.people.state();
  bool busy = s.phone_busy;
  phones_built_ = true;
  phones_shown_ = s.phones;
  phones_busy_shown_ = busy;
  phones_dark_ = dark_for(theme_.scheme());
  look_dirty_ = true;
  clear(phones_);
  for (const auto& p : s.phones) {
    auto r = desk::PhoneRow::of(p, s.phones, busy);
    auto* w = new RuledRow(phones_, colour(theme_.ink(), Role::line, dark_for(theme_.scheme())));
    w->setObjectName(QString::fromStdString("phone_" + p.id));
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 14, 0, 14);
    h->setSpacing(12);
    h->addWidget(text(w, r.name, 17, false, QFont::Normal, true));
    h->addSpacing(8);
    h->addStretch(1);
    auto* role = text(w, r.role, 17, false);
    role->setObjectName("role");
    h->addWidget(role);
    if (r.extend) {
      auto* ext = new QToolButton(w);
      ext->setObjectName("extend");
      ext->setText("Extend");
      ext->setAutoRaise(true);
      ext->setPopupMode(QToolButton::InstantPopup);
      ext->setStyleSheet("QToolButton::menu-indicator { image: none; }");
      ext->setFont(face(15, QFont::DemiBold));
      ext->setProperty("desk_button", true);
      ext->setToolTip(q(W::extend_help));
      ext->setEnabled(r.enabled);
      auto* menu = new QMenu(ext);
      for (int days : GuestExtend::choices) {
        QAction* a = menu->addAction(q(GuestExtend::label(days)));
        connect(a, &QAction::triggered, this, [this, p, days] {
          ctx_.people.spawn(ctx_.people.extend_guest(p, days));
        });
      }
      ext->setMenu(menu);
      h->addWidget(ext);
    }
    if (r.make_owner) {
      auto* b = link_button(w, "Make owner");
      b->setObjectName("make_owner");
      b->setToolTip(q(PhoneWords::owner_help));
      b->setEnabled(r.enabled);
      connect(b, &QPushButton::clicked, this, [this, p] { ask_promote(p); });
      h->addWidget(b);
    }
    if (r.make_member) {
      auto* b = link_button(w, "Make member");
      b->setObjectName("make_member");
      b->setToolTip(q(r.member_help));
      b->setEnabled(r.member_enabled);
      b->setProperty("dim", r.member_dim);
      connect(b, &QPushButton::clicked, this, [this, p] { ask_demote(p); });
      h->addWidget(b);
    }
    auto* remove = link_button(w, "Remove");
    remove->setObjectName("remove");
    remove->setToolTip(q(W::remove_help));
    remove->setEnabled(r.enabled);
    connect(remove, &QPushButton::clicked, this, [this, p] { ask_remove(p); });
    h->addWidget(remove);
    phones_->layout()->addWidget(w);
  }
}

void DeskView::ask_remove(const CompanionPhone& p) { ask(Ask::remove, p); }
void DeskView::ask_promote(const CompanionPhone& p) { ask(Ask::promote, p); }
void DeskView::ask_demote(const CompanionPhone& p) { ask(Ask::demote, p); }

void DeskView::ask(Ask kind, const CompanionPhone& p) {
  QPointer<DeskView> self = this;
  QTimer::singleShot(0, this, [self, kind, p] {
    if (!self) return;
    self->removing_.reset();
    self->promoting_.reset();
    self->demoting_.reset();
    (kind == Ask::remove ? self->removing_ : kind == Ask::promote ? self->promoting_ : self->demoting_) = p;
    self->open_alert();
  });
}

void DeskView::open_alert() {
  if (alert_) alert_->deleteLater();
  const auto& phones = ctx_.people.state().phones;
  std::string title, message, act;
  if (removing_) {
    title = PhoneWords::remove_title(*removing_);
    message = PhoneWords::remove_message(*removing_, phones);
    act = "Remove";
  } else if (promoting_) {
    title = PhoneWords::promote_title(*promoting_);
    message = std::string(PhoneWords::promote_message);
    act = "Make owner";
  } else if (demoting_) {
    title = PhoneWords::demote_title(*demoting_);
    message = std::string(PhoneWords::demote_message);
    act = "Make member";
  } else {
    return;
  }
  QPushButton* confirm = nullptr;
  auto* box = question(this, title, message, act, removing_.has_value(), &confirm);
  alert_ = box;
  QPointer<DeskView> self = this;
  connect(box, &QMessageBox::finished, this, [self, box, confirm] {
    if (!self) return;
    bool go = box->clickedButton() == confirm;
    // Every way out clears the held device; only the confirming button acts, without waiting.
    auto removing = std::exchange(self->removing_, std::nullopt);
    auto promoting = std::exchange(self->promoting_, std::nullopt);
    auto demoting = std::exchange(self->demoting_, std::nullopt);
    self->alert_ = nullptr;
    box->deleteLater();
    if (!go) return;
    auto& b = self->ctx_.people;
    if (removing) b.spawn(b.remove_phone(removing->id));
    if (promoting) b.spawn(b.set_role(promoting->id, true));
    if (demoting) b.spawn(b.set_role(demoting->id, false));
  });
  box->open();
}

// The update question is open exactly while the link's prompt is set; both buttons end with it
// cleared, "Not now" also remembering the version.
void DeskView::follow_update_prompt() {
  const UpdateState& s = ctx_.updates.state();
  if (!s.update_prompt) {
    if (update_alert_) update_alert_->done(QMessageBox::Cancel);
    return;
  }
  if (update_alert_) return;
  auto* box = new QMessageBox(this);
  box->setObjectName("update_alert");
  box->setWindowModality(Qt::WindowModal);
  box->setWindowTitle("Update Tolvo Companion?");
  box->setText("Update Tolvo Companion?");
  box->setInformativeText(q(W::update_message(s.update_ready)));
  QPushButton* go = box->addButton("Update", QMessageBox::AcceptRole);
  go->setObjectName("confirm");
  QPushButton* later = box->addButton("Not now", QMessageBox::RejectRole);
  later->setObjectName("cancel");
  box->setDefaultButton(later);
  box->setEscapeButton(later);
  update_alert_ = box;
  QPointer<DeskView> self = this;
  connect(box, &QMessageBox::finished, this, [self, box, go] {
    if (!self) return;
    bool install = box->clickedButton() == go;
    self->update_alert_ = nullptr;
    box->deleteLater();
    auto& b = self->ctx_.updates;
    if (!b.state().update_prompt) return;  // closed because the prompt went
    if (install) {
      b.set(&UpdateState::update_prompt, false);
      b.install_update();
    } else {
      b.dismiss_update();
    }
  });
  box->open();
}

void DeskView::start_rename() {
  field_->setText(q(ctx_.bridge.state().name));
  hide_name_note_ = true;
  renaming_ = true;
  update_from_bridge();
  field_->setFocus();
}

namespace {
Task<void> save(Bridge& bridge, QPointer<DeskView> view, std::string draft, std::function<void(bool)> done) {
  auto t = bridge.rename(std::move(draft));
  bool ok = co_await t;
  if (view) done(ok);
}
}  // namespace

void DeskView::save_name() {
  QPointer<DeskView> self = this;
  ctx_.bridge.spawn(save(ctx_.bridge, self, field_->text().toStdString(), [self](bool ok) {
    self->hide_name_note_ = false;
    if (ok) self->renaming_ = false;
    self->update_from_bridge();
  }));
}

namespace {
const bool registered = register_desk([](ShellContext& ctx, ThemeStore& theme, const std::string& version) {
  return new DeskView(ctx, theme, version);
});
}  // namespace

}  // namespace tolvo::companion
