#include "Tolvo_Companion/app/people/views.hpp"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateEdit>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/shell/clipboard.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/core/people/words.hpp"

namespace tolvo::companion {

namespace {

QString q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

enum class Ink { ink, dim, accent, danger };

// The theme's roles through the palette the widget draws with (ink, dim and accent are its window
// text, placeholder and highlight); danger has no palette role and comes from the theme.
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

QLabel* text(QWidget* parent, std::string_view s, double size = 13, Ink colour = Ink::ink, bool bold = false) {
  auto* l = new QLabel(q(s), parent);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPointSizeF(size * 0.75);  // points as the layouts give them, at 96 dpi
  f.setBold(bold);
  l->setFont(f);
  QPalette p = l->palette();
  p.setColor(QPalette::WindowText, ink(colour, parent));
  l->setPalette(p);
  return l;
}

// Content rebuilt from the model on each change, after the event that changed it.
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

// A window that is no dialog has no default button of its own: Return presses the one marked.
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

}  // namespace

bool decodes_png(std::string_view data) {
  if (!PhoneInvite::is_png(data)) return false;
  QImage img;
  return img.loadFromData(reinterpret_cast<const uchar*>(data.data()), static_cast<int>(data.size()), "PNG");
}

QPixmap code_pixmap(std::string_view png, int side) {
  QImage img;
  if (!PhoneInvite::is_png(png) ||
      !img.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"))
    return {};
  return QPixmap::fromImage(img.scaled(side, side, Qt::IgnoreAspectRatio, Qt::FastTransformation));
}

// --- the invite sheet ---

InviteSheetView::InviteSheetView(People& people, QClipboard* clipboard, std::function<void(const std::string&)> share,
                                 QWidget* parent, WallClock wall)
    : QDialog(parent), sheet_(people, decodes_png, std::move(wall)), clipboard_(clipboard), share_(std::move(share)) {
  setWindowTitle("Invite someone");
  setFixedWidth(width);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  sheet_.on_change([this] { QTimer::singleShot(0, this, [this] { redraw(); }); });
  redraw();
}

InviteSheetView::~InviteSheetView() { sheet_.disappear(); }

void InviteSheetView::showEvent(QShowEvent* e) {
  QDialog::showEvent(e);
  sheet_.appear();
}

void InviteSheetView::hideEvent(QHideEvent* e) {
  QDialog::hideEvent(e);
  sheet_.disappear();
}

void InviteSheetView::redraw() {
  // The name field keeps its focus and cursor across a redraw.
  auto* name = findChild<QLineEdit*>("name");
  name_cursor_ = name && name->hasFocus() ? name->cursorPosition() : -1;
  auto* w = new QWidget(this);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(14);
  auto* title = text(w, "Invite someone", 24);
  title->setObjectName("title");
  col->addWidget(title);
  col->addWidget(sheet_.state().made ? handover() : form());
  if (!sheet_.state().note.empty()) {
    auto* note = text(w, sheet_.state().note, 13, Ink::accent);
    note->setObjectName("note");
    col->addWidget(note);
  }
  if (!sheet_.state().live.empty()) col->addWidget(live_list());
  col->addWidget(buttons());
  replace(body_, content_, w);
  if (name_cursor_ >= 0)
    if (auto* fresh = findChild<QLineEdit*>("name")) {
      fresh->setFocus();
      fresh->setCursorPosition(name_cursor_);
    }
}

QWidget* InviteSheetView::form() {
  const auto& s = sheet_.state();
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(14);
  auto* name = new QLineEdit(q(s.draft.name), w);
  name->setObjectName("name");
  name->setPlaceholderText("Such as Sam's iPhone");
  name->setToolTip("What this Mac calls them. Empty is iPhone.");
  connect(name, &QLineEdit::textEdited, this, [this](const QString& t) { sheet_.set_name(t.toStdString()); });
  col->addWidget(name);

  auto* roles = new QWidget(w);
  auto* row = new QHBoxLayout(roles);
  row->setContentsMargins(0, 0, 0, 0);
  auto* group = new QButtonGroup(roles);
  for (auto r : kInviteRoles) {
    auto* b = new QRadioButton(q(label(r)), roles);
    b->setObjectName(q(std::string("role:") + std::string(wire(r))));
    b->setChecked(s.draft.role == r);
    group->addButton(b);
    connect(b, &QRadioButton::toggled, this, [this, r](bool on) {
      if (on) sheet_.set_role(r);
    });
    row->addWidget(b);
  }
  row->addStretch(1);
  col->addWidget(roles);
  col->addWidget(text(w, s.draft.role == InviteRole::member ? InviteWords::member : InviteWords::guest, 13, Ink::dim));

  if (s.draft.role == InviteRole::guest) {
    auto* box = new QFrame(w);
    box->setObjectName("guest");
    box->setFrameShape(QFrame::StyledPanel);
    auto* g = new QVBoxLayout(box);
    g->setContentsMargins(14, 14, 14, 14);
    g->setSpacing(12);
    g->addWidget(text(box, "What they see", 15, Ink::ink, true));
    if (s.scope) {
      auto* area = new QScrollArea(box);
      area->setObjectName("scope");
      area->setWidgetResizable(true);
      area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
      area->setFixedHeight(InviteSheet::picker_height(*s.scope));
      area->setToolTip(q(InviteWords::scope_help(InviteOffer::guest_replies)));
      auto* rows = new QWidget(area);
      auto* rc = new QVBoxLayout(rows);
      rc->setContentsMargins(0, 0, 0, 0);
      rc->setSpacing(0);
      if (s.scope->projects.empty() && s.scope->sessions.empty())
        rc->addWidget(text(rows, "This Mac has no project or session to share yet.", 13, Ink::dim));
      auto group_of = [&](const char* heading, const std::vector<ScopeItem>& items, bool project) {
        if (items.empty()) return;
        rc->addWidget(text(rows, heading, 12, Ink::dim, true));
        for (const auto& it : items) {
          auto label = it.title + (it.detail.empty() ? "" : "  " + it.detail);
          auto* c = new QCheckBox(q(label), rows);
          c->setObjectName(q((project ? "project:" : "session:") + it.id));
          const auto& set = project ? s.draft.projects : s.draft.sessions;
          c->setChecked(set.contains(it.id));
          connect(c, &QCheckBox::toggled, this, [this, project, id = it.id](bool on) { sheet_.pick(project, id, on); });
          rc->addWidget(c);
        }
      };
      group_of("Projects", s.scope->projects, true);
      group_of("Sessions", s.scope->sessions, false);
      rc->addStretch(1);
      area->setWidget(rows);
      g->addWidget(area);
    } else if (s.scope_note.empty()) {
      g->addWidget(text(box, "Reading this Mac's projects and sessions\u2026", 13));
    } else {
      g->addWidget(text(box, s.scope_note, 13, Ink::accent));
    }
    g->addWidget(text(box, InviteWords::does(s.draft, InviteOffer::guest_replies), 13, Ink::dim));

    auto* ends = new QWidget(box);
    auto* er = new QHBoxLayout(ends);
    er->setContentsMargins(0, 0, 0, 0);
    er->setSpacing(12);
    er->addWidget(new QLabel("Ends after", ends));
    auto* pick = new QComboBox(ends);
    pick->setObjectName("ends");
    pick->setMaximumWidth(220);
    for (const auto& c : GuestEnd::choices()) pick->addItem(q(c.label()), QString::number(c.n));
    pick->addItem("A date", "date");
    pick->setCurrentIndex(pick->findData(q(sheet_.end_tag())));
    connect(pick, &QComboBox::activated, this,
            [this, pick](int i) { sheet_.choose_end(pick->itemData(i).toString().toStdString()); });
    er->addWidget(pick);
    if (s.draft.end.kind == GuestEnd::Kind::date) {
      auto* day = new QDateEdit(qtime(s.day).date(), ends);
      day->setObjectName("day");
      day->setAccessibleName("Last day");  // its label is not shown
      day->setCalendarPopup(true);
      day->setMinimumDate(QDate::currentDate());
      day->setToolTip("Their access ends when this day does.");
      connect(day, &QDateEdit::dateChanged, this, [this](QDate d) { sheet_.set_day(from_qtime(QDateTime(d, QTime(12, 0)))); });
      er->addWidget(day);
    }
    er->addStretch(1);
    g->addWidget(ends);
    col->addWidget(box);
  }
  col->addWidget(text(w, InviteWords::qr, 13, Ink::dim));
  col->addWidget(text(w, InviteWords::link, 13, Ink::dim));
  if (auto p = sheet_.problem()) {
    auto* l = text(w, *p, 13, Ink::accent);
    l->setObjectName("problem");
    col->addWidget(l);
  }
  return w;
}

QWidget* InviteSheetView::handover() {
  const auto& s = sheet_.state();
  auto* w = new QWidget;
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  if (s.made_kind == InviteKind::qr && s.code) {
    if (auto joined = sheet_.joined_line()) {
      auto* l = text(w, *joined, 15, Ink::accent, true);
      l->setObjectName("joined");
      col->addWidget(l);
    } else {
      auto* pic = new QLabel(w);
      pic->setObjectName("code");
      pic->setPixmap(code_pixmap(*s.code, code_side));
      pic->setFixedSize(code_side, code_side);
      pic->setAccessibleName("Invite code");
      col->addWidget(pic, 0, Qt::AlignHCenter);
      col->addWidget(text(w, InviteWords::shown_qr, 13));
    }
  } else if (auto link = sheet_.shareable_link()) {
    col->addWidget(text(w, "The link is ready.", 15, Ink::ink, true));
    col->addWidget(text(w, InviteWords::made_link, 13));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* copy = new QPushButton(s.copied ? "Copied" : "Copy link", w);
    copy->setObjectName("copy");
    copy->setToolTip("Copies the link. Anyone who has it can ask to join until you approve or deny them.");
    connect(copy, &QPushButton::clicked, this, [this, l = *link] {
      copy_secret(clipboard_, l);
      sheet_.mark_copied();
    });
    row->addWidget(copy);
    if (share_) {
      auto* share = new QPushButton("Share\u2026", w);
      share->setObjectName("share");
      share->setToolTip("Sends the link with Messages, Mail or another app.");
      connect(share, &QPushButton::clicked, this, [this, l = *link] { share_(l); });
      row->addWidget(share);
    }
    row->addStretch(1);
    col->addLayout(row);
  }
  return w;
}

QWidget* InviteSheetView::live_list() {
  const auto& s = sheet_.state();
  auto* w = new QWidget;
  w->setObjectName("live");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 8, 0, 0);
  col->setSpacing(0);
  col->addWidget(text(w, "Not used yet", 15, Ink::ink, true));
  auto now = std::chrono::system_clock::now();
  auto cal = Calendar::current();
  auto locale = current_locale();
  for (const auto& inv : s.live) {
    auto* row = new QFrame(w);
    row->setFrameShape(QFrame::NoFrame);
    auto* r = new QHBoxLayout(row);
    r->setContentsMargins(0, 8, 0, 8);
    r->setSpacing(12);
    auto* names = new QVBoxLayout;
    names->setSpacing(2);
    names->addWidget(text(row, InviteWords::name(inv), 14));
    names->addWidget(text(row, InviteWords::live(inv, now, cal, locale), 12, Ink::dim));
    r->addLayout(names, 1);
    auto* cancel = new QPushButton("Cancel", row);
    cancel->setObjectName(q("cancel:" + inv.id));
    cancel->setFlat(true);
    cancel->setEnabled(!s.live_busy);
    cancel->setToolTip("The invite stops working now.");
    cancel->setAccessibleName(q("Cancel the invite for " + InviteWords::name(inv)));
    connect(cancel, &QPushButton::clicked, this, [this, inv] { sheet_.cancel(inv); });
    r->addWidget(cancel);
    col->addWidget(row);
  }
  return w;
}

QWidget* InviteSheetView::buttons() {
  const auto& s = sheet_.state();
  auto* w = new QWidget;
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 0, 0, 0);
  auto* done = new QPushButton(s.made ? "Done" : "Cancel", w);
  done->setObjectName("done");
  // Escape is the dialog's own reject, which closes it as this button does.
  done->setAutoDefault(false);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  row->addWidget(done);
  row->addStretch(1);
  if (s.busy) {
    auto* spin = new QProgressBar(w);
    spin->setObjectName("busy");
    spin->setRange(0, 0);
    spin->setMaximumWidth(60);
    spin->setTextVisible(false);
    row->addWidget(spin);
  }
  if (s.made) {
    auto* other = new QPushButton("Invite someone else", w);
    other->setObjectName("again");
    other->setAutoDefault(false);
    other->setToolTip("Makes another invite. One already made still works until it is used, cancelled or over.");
    connect(other, &QPushButton::clicked, this, [this] { sheet_.invite_someone_else(); });
    row->addWidget(other);
  } else {
    bool can = sheet_.can_make();
    auto* link = new QPushButton("Share a link", w);
    link->setObjectName("make:link");
    link->setToolTip("For someone elsewhere. The link works for 24 hours; you approve the join here.");
    link->setEnabled(can);
    link->setAutoDefault(false);
    connect(link, &QPushButton::clicked, this, [this] { sheet_.make(InviteKind::link); });
    auto* qr = new QPushButton("Show QR", w);
    qr->setObjectName("make:qr");
    qr->setToolTip("For someone beside you. The code works for 10 minutes, with no approval.");
    qr->setEnabled(can);
    qr->setDefault(can);
    connect(qr, &QPushButton::clicked, this, [this] { sheet_.make(InviteKind::qr); });
    row->addWidget(link);
    row->addWidget(qr);
  }
  return w;
}

// --- the join window ---

JoinView::JoinView(People& people, std::function<void(const JoinRequest&, bool)> answer, QWidget* parent,
                   std::function<InkSet()> theme)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint), approval_(people), answer_(std::move(answer)),
      theme_(std::move(theme)) {
  setWindowTitle("Join request");
  setObjectName("join_window");
  // Dark whatever the app's scheme, on the theme's background.
  setAutoFillBackground(true);
  setFixedWidth(JoinApproval::width);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(28, 10, 28, 10);
  approval_.on_change([this] { QTimer::singleShot(0, this, [this] { redraw(); }); });
  redraw();
}

void JoinView::set(Source s) {
  if (s == source_ && content_) return;
  source_ = std::move(s);
  approval_.set_joins(source_.joins);
  redraw();
}

void JoinView::present() {
  if (!placed_) {
    centre(this);
    placed_ = true;
  }
  show();
  raise();
  activateWindow();
}

void JoinView::closeEvent(QCloseEvent* e) {
  // Hidden, not destroyed: the next show brings the same window back.
  e->ignore();
  hide();
}

void JoinView::keyPressEvent(QKeyEvent* e) {
  if (!press_default(this, e)) QWidget::keyPressEvent(e);
}

void JoinView::redraw() {
  setPalette(palette_of(theme_ ? theme_() : InkSet(ThemeChoice{}), true));
  auto v = approval_.view(source_.joins, source_.mac, source_.busy, source_.note, std::chrono::system_clock::now(),
                          Calendar::current(), current_locale());
  auto* w = new QWidget(this);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  for (size_t i = 0; i < v.blocks.size(); ++i) {
    const auto& b = v.blocks[i];
    const auto& r = source_.joins[i];
    auto* block = new QFrame(w);
    block->setObjectName(q("join:" + b.id));
    if (i > 0) block->setFrameShape(QFrame::HLine);
    auto* bc = new QVBoxLayout(block);
    bc->setContentsMargins(0, 18, 0, 18);
    bc->setSpacing(10);
    auto* title = text(block, b.title, 20);
    title->setObjectName("title");
    bc->addWidget(title);
    if (!b.platform.empty()) bc->addWidget(text(block, b.platform, 13, Ink::dim));
    auto* code = text(block, b.code, 44, Ink::accent, true);
    code->setObjectName("code");
    QFont mono = code->font();
    mono.setFamily("DejaVu Sans Mono");
    mono.setLetterSpacing(QFont::AbsoluteSpacing, 10);
    code->setFont(mono);
    code->setAccessibleName(q(b.code_label));
    bc->addWidget(code);
    bc->addWidget(text(block, b.check, 14, Ink::ink, true));
    for (const auto& l : b.sees) bc->addWidget(text(block, l.text, 13, l.danger ? Ink::danger : Ink::dim));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addStretch(1);
    auto* deny = new QPushButton("Deny", block);
    deny->setObjectName("deny");
    deny->setToolTip("Turns the request down. The invite goes with it.");
    deny->setEnabled(b.deny);
    deny->setDefault(b.deny_default);
    deny->setAutoDefault(b.deny_default);
    connect(deny, &QPushButton::clicked, this, [this, r] {
      if (answer_) answer_(r, false);
    });
    auto* approve = new QPushButton("Approve", block);
    approve->setObjectName("approve");
    approve->setToolTip("Lets them in, once they have read you this code.");
    approve->setEnabled(b.approve);
    approve->setAutoDefault(false);
    connect(approve, &QPushButton::clicked, this, [this, r] {
      if (answer_) answer_(r, true);
    });
    row->addWidget(deny);
    row->addWidget(approve);
    bc->addLayout(row);
    col->addWidget(block);
  }
  if (!v.empty.empty()) col->addWidget(text(w, v.empty, 15, Ink::dim));
  if (!v.note.empty()) {
    auto* note = text(w, v.note, 13, Ink::accent);
    note->setObjectName("note");
    col->addWidget(note);
  }
  replace(body_, content_, w);
  if (auto* d = findChild<QPushButton*>("deny"); d && d->isDefault()) d->setFocus();
}

// --- owner setup ---

namespace {
QPointer<OwnerSetupWindow> g_setup;
bool g_quit_hooked = false;
}  // namespace

OwnerSetupWindow::OwnerSetupWindow(Requests& requests, QWidget* parent, WallClock wall)
    : QWidget(parent, Qt::Window), requests_(requests),
      model_(std::make_unique<OwnerSetupModel>(requests, decodes_png, std::move(wall))) {
  setWindowTitle(q(OwnerSetupWords::title));
  setWindowFlag(Qt::WindowMinimizeButtonHint, false);
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  setFixedWidth(OwnerSetupView::width);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  model_->on_change([this] { QTimer::singleShot(0, this, [this] { redraw(); }); });
  model_->on_close([this] {
    closing_ = true;
    close();
    deleteLater();
  });
  redraw();
}

OwnerSetupWindow::~OwnerSetupWindow() = default;

OwnerSetupWindow* OwnerSetupWindow::shared() { return g_setup.data(); }

OwnerSetupWindow* OwnerSetupWindow::show_shared(Requests& requests) {
  if (g_setup) {
    g_setup->raise();
    g_setup->activateWindow();
    return g_setup;
  }
  if (!g_quit_hooked && qApp) {
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { OwnerSetupWindow::quit(); });
    g_quit_hooked = true;
  }
  g_setup = new OwnerSetupWindow(requests);
  g_setup->setAttribute(Qt::WA_DeleteOnClose, false);
  centre(g_setup);
  g_setup->show();
  g_setup->raise();
  g_setup->activateWindow();
  g_setup->model().begin();
  return g_setup;
}

void OwnerSetupWindow::quit() {
  auto* w = shared();
  if (!w || !w->model_->flow().ends_on_quit()) return;
  auto done = OwnerSetupQuit::send(w->requests_);
  // The answer comes back on this event loop; the timer bounds the wait whatever happens.
  QEventLoop loop;
  QTimer hard;
  hard.setSingleShot(true);
  QObject::connect(&hard, &QTimer::timeout, &loop, &QEventLoop::quit);
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
    if (*done) loop.quit();
  });
  hard.start(OwnerSetupQuit::wait);
  tick.start(10);
  loop.exec();
}

void OwnerSetupWindow::closeEvent(QCloseEvent* e) {
  if (closing_ || model_->flow().phase.kind == OwnerSetupPhase::Kind::closed) {
    e->accept();
    return;
  }
  // The flow ends a code that may be live first; its close step closes the window.
  e->ignore();
  model_->close();
}

void OwnerSetupWindow::keyPressEvent(QKeyEvent* e) {
  if (!press_default(this, e)) QWidget::keyPressEvent(e);
}

void OwnerSetupWindow::redraw() {
  auto v = OwnerSetupView::of(model_->flow(), model_->picture().has_value(), current_locale(), Calendar::current());
  auto* w = new QWidget(this);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(14);
  auto* title = text(w, v.title, 24);
  title->setObjectName("title");
  col->addWidget(title);
  auto line = [&](const OwnerSetupView::Line& l) {
    auto colour = l.ink == OwnerSetupView::Ink::accent ? Ink::accent : l.ink == OwnerSetupView::Ink::dim ? Ink::dim : Ink::ink;
    col->addWidget(text(w, l.text, 14, colour));
  };
  for (const auto& l : v.before) line(l);
  if (v.picture) {
    auto* pic = new QLabel(w);
    pic->setObjectName("code");
    pic->setPixmap(code_pixmap(*model_->picture(), OwnerSetupView::picture_size));
    pic->setFixedSize(OwnerSetupView::picture_size, OwnerSetupView::picture_size);
    pic->setAccessibleName("Setup code");
    col->addWidget(pic, 0, Qt::AlignHCenter);
  }
  for (const auto& l : v.after) line(l);
  auto* row = new QHBoxLayout;
  row->setSpacing(12);
  row->addStretch(1);
  for (const auto& b : v.buttons) {
    auto* button = new QPushButton(q(b.title), w);
    button->setObjectName(b.action == OwnerSetupView::Action::close ? "close" : "again");
    if (b.key == OwnerSetupView::Key::default_action) button->setDefault(true);
    if (b.key == OwnerSetupView::Key::cancel_action) button->setShortcut(Qt::Key_Escape);
    connect(button, &QPushButton::clicked, this, [this, a = b.action] {
      if (a == OwnerSetupView::Action::close)
        model_->close();
      else
        model_->again();
    });
    row->addWidget(button);
  }
  col->addLayout(row);
  replace(body_, content_, w);
}

OwnerSetupButton::OwnerSetupButton(Bridge& bridge, QWidget* parent)
    : QWidget(parent), bridge_(bridge), check_(bridge.requests()) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  button_ = new QPushButton(q(OwnerSetupWords::button), this);
  button_->setObjectName("owner-setup");
  button_->setFlat(true);
  button_->setToolTip(q(OwnerSetupWords::button_help));
  connect(button_, &QPushButton::clicked, this, [this] { OwnerSetupWindow::show_shared(bridge_.requests()); });
  row->addWidget(button_);
  row->addStretch(1);
  // Takes no room while hidden.
  setVisible(false);
  check_.on_change([this] { setVisible(check_.available()); });
  bridge_changed();
}

void OwnerSetupButton::bridge_changed() { check_.set_ready(bridge_.state().ready); }

}  // namespace tolvo::companion
