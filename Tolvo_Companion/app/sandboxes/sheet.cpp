#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/sandboxes/views.hpp"

namespace tolvo::companion {

using namespace kit;
namespace T = SandboxTexts;

RuntimeSetupSheet::RuntimeSetupSheet(Sandboxes& model, QWidget* parent) : QDialog(parent), model_(model) {
  auto* col = sheet_body(this, "runtime_sheet", q(T::sheet_title), kWidth, 22, 16);
  setWindowModality(Qt::WindowModal);
  auto* title = text(this, T::sheet_title, 20, false, QFont::DemiBold, true);
  title->setObjectName("title");
  col->addWidget(title);
  auto* about = text(this, T::sheet_about, 13);
  paint_text(about, desk_colour(Role::dim, this));
  col->addWidget(about);
  cards_ = box<QHBoxLayout>(this, "cards", 16);
  col->addWidget(cards_);
  note_ = text(this, "", 13);
  note_->setObjectName("note");
  col->addWidget(note_);
  auto* done = new QPushButton(q(T::done), this);
  done->setObjectName("done");
  done->setDefault(true);
  connect(done, &QPushButton::clicked, this, &QDialog::accept);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(done);
  col->addLayout(buttons);
  rebuild();
}

void RuntimeSetupSheet::rebuild() {
  const RuntimeSheetView v = runtime_sheet(model_.state());
  clear(cards_);
  for (const auto& c : v.cards) cards_->layout()->addWidget(card(c));
  note_->setText(q(v.note));
  note_->setVisible(!v.note.empty());
  paint_text(note_, desk_colour(Role::accent, this));
}

QWidget* RuntimeSetupSheet::card(const RuntimeCardView& v) {
  auto* f = new QFrame(cards_);
  f->setObjectName(q("card:" + v.id));
  f->setMinimumHeight(300);
  QColor edge = desk_colour(v.chosen ? Role::accent : Role::line, this);
  f->setStyleSheet(QString("QFrame#%1 { background: %2; border: %3px solid %4; border-radius: 12px; }")
                       // The card surface: the palette's base, which the theme sets to its card role.
                       .arg(f->objectName().replace(':', "\\:"), palette().color(QPalette::Base).name(),
                            QString::number(v.chosen ? 2 : 1), edge.name()));
  auto* col = new QVBoxLayout(f);
  col->setContentsMargins(14, 14, 14, 14);
  col->setSpacing(10);
  auto* head = new QHBoxLayout;
  head->setSpacing(8);
  auto* name = text(f, v.name, 16, false, QFont::DemiBold, true);
  name->setObjectName("name");
  head->addWidget(name);
  if (v.recommended) {
    auto* badge = text(f, T::recommended, 11, false, QFont::DemiBold);
    badge->setObjectName("recommended");
    QColor a = desk_colour(Role::accent, this);
    badge->setStyleSheet(QString("QLabel { color: %1; background: rgba(%2,%3,%4,51); border-radius: 8px; padding: 2px 7px; }")
                             .arg(a.name())
                             .arg(a.red())
                             .arg(a.green())
                             .arg(a.blue()));
    head->addWidget(badge);
  }
  head->addStretch(1);
  col->addLayout(head);
  auto point = [&](std::string_view t, bool good) {
    auto* mark = text(f, good ? "\u2295" : "\u2296", 12, false);
    paint_text(mark, desk_colour(good ? Role::accent : Role::dim, this));
    auto* l = text(f, t, 13, true, QFont::Normal, true);
    l->setObjectName(good ? "pro" : "con");
    auto* h = new QHBoxLayout;
    h->setSpacing(6);
    h->addWidget(mark, 0, Qt::AlignTop);
    h->addWidget(l, 1);
    col->addLayout(h);
  };
  for (auto p : v.pros) point(p, true);
  for (auto c : v.cons) point(c, false);
  col->addStretch(1);

  using A = RuntimeCardView::Action;
  if (v.action == A::why) {
    auto* why = text(f, v.text, 13);
    why->setObjectName("why");
    paint_text(why, desk_colour(Role::dim, this));
    col->addWidget(why);
  } else if (v.action == A::progress) {
    auto* h = new QHBoxLayout;
    h->setSpacing(8);
    auto* spin = new QProgressBar(f);
    spin->setRange(0, 0);
    spin->setTextVisible(false);
    spin->setFixedSize(40, 8);
    h->addWidget(spin);
    auto* line = text(f, v.text, 13, true, QFont::Normal, true);
    line->setObjectName("progress");
    h->addWidget(line, 1);
    col->addLayout(h);
  } else if (v.action == A::runs_here) {
    auto* here = text(f, "\u2714 " + std::string(T::runs_here), 13, false, QFont::DemiBold);
    here->setObjectName("runs_here");
    paint_text(here, desk_colour(Role::accent, this));
    col->addWidget(here);
  }
  if (v.state_line) {
    auto* h = new QHBoxLayout;
    h->setSpacing(8);
    if (v.state_spinner) {
      auto* spin = new QProgressBar(f);
      spin->setRange(0, 0);
      spin->setTextVisible(false);
      spin->setFixedSize(40, 8);
      h->addWidget(spin);
    }
    auto* line = text(f, *v.state_line, 13);
    line->setObjectName("state");
    line->setToolTip(q(v.state_help));
    paint_text(line, desk_colour(Role::dim, this));
    h->addWidget(line, 1);
    col->addLayout(h);
  }
  if (!v.button.empty()) {
    auto* b = new QPushButton(q(v.button), f);
    b->setObjectName("action");
    b->setAccessibleName(q(v.button));
    b->setAutoDefault(false);
    b->setEnabled(v.button_enabled);
    b->setToolTip(q(v.button_help));
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    std::string word = v.button_word, id = v.id;
    connect(b, &QPushButton::clicked, this, [this, word, id] { model_.spawn(model_.runtime(word, id)); });
    col->addWidget(b);
  }
  return f;
}

}  // namespace tolvo::companion
