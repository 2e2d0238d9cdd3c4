#include "Tolvo_Companion/app/people/join_view.hpp"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPushButton>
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

}  // namespace tolvo::companion
