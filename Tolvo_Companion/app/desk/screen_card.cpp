#include "Tolvo_Companion/app/desk/screen_card.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>
#include <map>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {

constexpr QSize kBar{460, 52};

}  // namespace

SharingBar::SharingBar(std::function<void()> stop)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::X11BypassWindowManagerHint) {
  setObjectName("sharing_bar");
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setFocusPolicy(Qt::NoFocus);
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(18, 14, 18, 14);
  h->setSpacing(14);
  auto* dot = new QWidget(this);
  dot->setObjectName("dot");
  dot->setFixedSize(10, 10);
  h->addWidget(dot, 0, Qt::AlignVCenter);
  auto* lines = new QVBoxLayout;
  lines->setSpacing(2);
  text_ = text(this, "", 14, false, QFont::Medium, true);
  text_->setObjectName("text");
  detail_ = text(this, "", 12, false);
  detail_->setObjectName("detail");
  lines->addWidget(text_);
  lines->addWidget(detail_);
  h->addLayout(lines);
  stop_ = link_button(this, "Stop sharing", 14);
  stop_->setObjectName("stop");
  stop_->setFocusPolicy(Qt::NoFocus);
  connect(stop_, &QPushButton::clicked, this, [stop = std::move(stop)] { stop(); });
  h->addWidget(stop_, 0, Qt::AlignVCenter);
}

QSize SharingBar::sizeHint() const {
  QSize s = layout() ? layout()->sizeHint() : kBar;
  return s.isValid() ? s : kBar;
}

void SharingBar::show_lines(const std::string& text, const std::optional<std::string>& detail) {
  text_->setText(q(text));
  detail_->setText(q(detail.value_or("")));
  detail_->setVisible(detail.has_value());
  paint_text(text_, desk_colour(Role::ink, this));
  paint_text(detail_, desk_colour(Role::dim, this));
  paint_text(stop_, desk_colour(Role::accent, this));
  place();
  show();
  raise();
}

void SharingBar::place() {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  layout()->activate();
  QSize size = sizeHint();
  QRect area = screen->availableGeometry();
  setGeometry(area.center().x() - size.width() / 2, area.bottom() + 1 - 18 - size.height(), size.width(),
              size.height());
}

void SharingBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath capsule;
  capsule.addRoundedRect(r, r.height() / 2, r.height() / 2);
  p.fillPath(capsule, desk_colour(Role::card, this));
  p.setPen(QPen(desk_colour(Role::line, this), 1));
  p.drawPath(capsule);
  if (auto* dot = findChild<QWidget*>("dot")) {
    p.setPen(Qt::NoPen);
    p.setBrush(desk_colour(Role::accent, this));
    p.drawEllipse(QRectF(dot->geometry()));
  }
}

ScreenGrants::ScreenGrants(ScreenAccess& access, std::string helper, QObject* parent)
    : QObject(parent), access_(access), helper_(std::move(helper)) {}

bool ScreenGrants::allows(AccessKind k) const { return companion::allows(seen_, k).value_or(false); }

void ScreenGrants::read() {
  if (proc_ || helper_.empty()) return;
  auto* p = new QProcess(this);
  proc_ = p;
  connect(p, &QProcess::finished, this, [this, p](int code, QProcess::ExitStatus st) {
    xdg::ScreenFound found;
    if (st == QProcess::NormalExit && code == 0) found = xdg::ScreenFound::read(p->readAllStandardOutput().toStdString());
    p->deleteLater();
    proc_ = nullptr;
    HelperPermissions next{found.screen, found.input};
    bool report = found != found_;
    found_ = found;
    if (next != seen_) {
      seen_ = next;
      access_.judge_access();
    }
    if (report && changed) changed();
  });
  connect(p, &QProcess::errorOccurred, this, [this, p](QProcess::ProcessError e) {
    if (e != QProcess::FailedToStart) return;
    p->deleteLater();
    proc_ = nullptr;
  });
  p->start(q(helper_), {"info"});
  // A helper that hangs is ended; its grants then read as unknown.
  QTimer::singleShot(10000, p, [p] { p->kill(); });
}

ScreenCard::ScreenCard(ShellContext& ctx, QWidget* parent, std::string helper) : QWidget(parent), ctx_(ctx) {
  ScreenAccess& b = ctx.access;
  bar_ = std::make_unique<SharingBar>([&b] { b.spawn(b.stop_screen()); });
  if (helper.empty())
    if (auto bin = ctx.bridge.bridge_binary())
      helper = (std::filesystem::path(*bin).parent_path() / "tolvo-screen").string();
  grants_ = new ScreenGrants(b, helper, this);
  grants_->changed = [this] { bridge_changed(); };
  b.screen_allows = [g = grants_](AccessKind k) { return g->allows(k); };
  b.mark_note = xdg::ScreenWords::mark_note;
  b.sharing_bar = [bar = bar_.get()](std::optional<std::string> text, std::optional<std::string> first) {
    if (text)
      bar->show_lines(*text, first);
    else
      bar->hide();
  };
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
    if (st == Qt::ApplicationActive) {
      ctx_.access.app_activated();
      grants_->read();
    } else {
      ctx_.access.app_resigned();
    }
  });
  grants_->read();
  setAccessibleName("Remote desktop");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 22, 0, 0);
  col->setSpacing(6);
  auto* title = text(this, "Remote desktop", 17, false, QFont::DemiBold, true);
  switch_ = new QCheckBox(this);
  switch_->setObjectName("switch");
  switch_->setAccessibleName("Remote desktop");
  connect(switch_, &QCheckBox::clicked, this, [this](bool on) {
    // The switch follows the bridge, never ahead of it.
    switch_->setChecked(ctx_.access.state().screen.on == true);
    ctx_.access.spawn(ctx_.access.set_screen(on));
  });
  col->addWidget(row(this, 16, {title, switch_}, 0));
  status_ = text(this, "", 14);
  status_->setObjectName("status");
  col->addWidget(status_);

  note_box_ = new QFrame(this);
  note_box_->setObjectName("access_note");
  auto* nv = new QVBoxLayout(note_box_);
  nv->setContentsMargins(12, 12, 12, 12);
  nv->setSpacing(8);
  note_ = text(note_box_, "", 14, true, QFont::Normal, true);
  nv->addWidget(note_);
  auto* ok = link_button(note_box_, "OK");
  ok->setObjectName("ok");
  connect(ok, &QPushButton::clicked, this, [this] { ctx_.access.dismiss_access_note(); });
  nv->addWidget(ok);
  auto* note_gap = new QWidget(this);
  auto* ng = new QVBoxLayout(note_gap);
  ng->setContentsMargins(0, 6, 0, 0);
  ng->addWidget(note_box_);
  col->addWidget(note_gap);

  on_part_ = new QWidget(this);
  on_part_->setObjectName("on_part");
  auto* ov = new QVBoxLayout(on_part_);
  ov->setContentsMargins(0, 0, 0, 0);
  ov->setSpacing(6);
  col->addWidget(on_part_);
  col->addStretch(1);
  access_follow_ = ctx_.access.follow([this] { bridge_changed(); });
  bridge_changed();
}

ScreenCard::~ScreenCard() {
  access_follow_.end();
  ctx_.access.sharing_bar = [](auto, auto) {};
  ctx_.access.screen_allows = [](AccessKind) { return false; };
  ctx_.access.mark_note = AccessWords::note;
}

void ScreenCard::bridge_changed() {
  const ScreenAccessState& s = ctx_.access.state();
  Shown now{ctx_.bridge.state().ready, s.screen, s.access, s.access_note, grants_->found(),
            desk_colour(Role::accent, this).rgba(), desk_colour(Role::card, this).rgba()};
  if (shown_ == now) return;
  shown_ = now;
  rebuild();
}

// On this system the grants are what the X display offers: a missing one has nothing to allow,
// no settings pane and no command to reset, so the row says what is missing instead.
QWidget* ScreenCard::grant_row(AccessKind k, QWidget* parent) {
  namespace SW = xdg::ScreenWords;
  const ScreenAccessState& s = ctx_.access.state();
  auto it = s.access.find(k);
  AccessState st = it == s.access.end() ? AccessState::ask : it->second;
  QColor accent = desk_colour(Role::accent, this), dim = desk_colour(Role::dim, this);
  std::string name_text(SW::name(k));

  auto* w = new QWidget(parent);
  w->setObjectName(q("grant_" + std::string(raw(k))));
  w->setProperty("state", int(st));
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 6, 0, 0);
  v->setSpacing(8);
  auto* icon = new QLabel(w);
  icon->setObjectName("icon");
  icon->setPixmap(mark_icon(st == AccessState::allowed, st == AccessState::allowed ? accent : dim));
  auto* name = text(w, name_text, 15, false, QFont::Normal, true);
  auto* verdict = text(w,
                       st == AccessState::allowed     ? std::string_view("Allowed")
                       : st == AccessState::elsewhere ? std::string_view("Not allowed for that bridge")
                                                      : SW::missing_verdict,
                       14, false);
  verdict->setObjectName("verdict");
  paint_text(verdict, dim);
  auto* first = row(w, 12, {icon, name, verdict}, 1);
  first->setToolTip(q(SW::help(k)));
  first->setAccessibleName(q(name_text));
  v->addWidget(first);
  if (st == AccessState::allowed) return w;
  bool elsewhere = st == AccessState::elsewhere;
  auto* words = text(w, elsewhere ? SW::elsewhere(k) : SW::missing(k, grants_->found()), 13);
  words->setObjectName(elsewhere ? "elsewhere" : "missing");
  paint_text(words, dim);
  v->addWidget(words);
  return w;
}

void ScreenCard::rebuild() {
  const ScreenAccessState& s = ctx_.access.state();
  const bool ready = ctx_.bridge.state().ready;
  bool available = s.screen.available == true, on = s.screen.on == true;
  QColor accent = desk_colour(Role::accent, this), dim = desk_colour(Role::dim, this);
  switch_->setChecked(on);
  switch_->setEnabled(ready && available);
  switch_->setToolTip(available ? "Lets this Mac's owners see the screen from their iPhone or iPad, and use the mouse "
                                  "and keyboard after taking control there. Turning it off ends every viewer at once."
                                : "This copy of the companion has no screen helper.");
  status_->setText(!available ? QString("This copy of the companion cannot share the screen.")
                   : on       ? q(xdg::ScreenWords::on)
                              : QString("Off. Your iPhone cannot see this screen."));
  paint_text(status_, dim);
  note_->setText(q(s.access_note));
  note_box_->parentWidget()->setVisible(!s.access_note.empty());
  note_box_->setStyleSheet(
      QString("QFrame#access_note { background: %1; border-radius: 12px; }").arg(desk_colour(Role::card, this).name()));
  paint_text(note_box_->findChild<QPushButton*>("ok"), accent);

  // A fresh box each time: the old one leaves the card now and goes once its signals are done.
  auto* fresh = new QWidget(this);
  fresh->setObjectName("on_part");
  auto* fv = new QVBoxLayout(fresh);
  fv->setContentsMargins(0, 0, 0, 0);
  fv->setSpacing(6);
  delete layout()->replaceWidget(on_part_, fresh);  // the old item is ours to free
  on_part_->hide();
  on_part_->setParent(nullptr);
  on_part_->deleteLater();
  on_part_ = fresh;
  on_part_->setVisible(on);
  if (!on) return;
  auto* ov = on_part_->layout();
  for (AccessKind k : kAccessKinds) ov->addWidget(grant_row(k, on_part_));
  auto* viewers = text(on_part_, SharingWords::watching(s.screen), 14);
  viewers->setObjectName("viewers");
  paint_text(viewers, s.watched() ? accent : dim);
  viewers->setProperty("desk", QVariant());  // its colour is the card's, not the desk's ink or dim
  QPushButton* stop = nullptr;
  if (s.watched()) {
    stop = link_button(on_part_, "Stop");
    stop->setObjectName("stop");
    stop->setToolTip("Ends every viewer now and takes control back. Remote desktop stays on.");
    paint_text(stop, accent);
    connect(stop, &QPushButton::clicked, this, [this] { ctx_.access.spawn(ctx_.access.stop_screen()); });
  }
  auto* log = link_button(on_part_, "Log");
  log->setObjectName("log");
  log->setToolTip("Opens screen.log: who watched this screen, and who took control, and when.");
  paint_text(log, accent);
  connect(log, &QPushButton::clicked, this, [this] { ctx_.access.open_screen_log(); });
  auto* r = stop ? row(on_part_, 12, {viewers, stop, log}, 0) : row(on_part_, 12, {viewers, log}, 0);
  r->setContentsMargins(0, 6, 0, 0);
  ov->addWidget(r);
}

namespace {
const bool registered = register_card<ScreenCard>(110, "Screen");
}  // namespace

}  // namespace tolvo::companion
