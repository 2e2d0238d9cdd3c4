#include "Tolvo_Companion/app/people/invite_sheet.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateEdit>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/people/parts.hpp"
#include "Tolvo_Companion/app/shell/clipboard.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/core/people/words.hpp"

namespace tolvo::companion {

using kit::q;
using namespace peopleui;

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

}  // namespace tolvo::companion
