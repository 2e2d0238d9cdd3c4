#include "Tolvo_Companion/app/desk/environments_card.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/desk/desk_theme.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/desk/environments.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {

// A title over an optional line, ruled along its top.
QWidget* env_row(QWidget* parent, std::string_view title, QLabel** line) {
  auto* w = new QWidget(parent);
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 12, 0, 12);
  v->setSpacing(2);
  v->addWidget(text(w, title, 17, false, QFont::Normal, true));
  *line = text(w, "", 13);
  v->addWidget(*line);
  return w;
}

}  // namespace

EnvironmentsCard::EnvironmentsCard(ShellContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setAccessibleName("Environments");
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 36, 0, 0);
  col->setSpacing(0);
  auto* title = card_title(this, "Environments");
  col->addWidget(title);
  auto* sub = text(this, "What runs threads on this Mac.", 15);
  sub->setContentsMargins(0, 10, 0, 8);
  col->addWidget(sub);
  QLabel* direct_line = nullptr;
  col->addWidget(env_row(this, EnvironmentWords::direct, &direct_line));
  direct_line->setText(q(EnvironmentWords::direct_line));
  pelk_row_ = env_row(this, EnvironmentWords::pelk, &pelk_line_);
  pelk_row_->setObjectName("pelk");
  col->addWidget(pelk_row_);

  sidebar_ = new QWidget(this);
  sidebar_->setObjectName("sidebar");
  auto* sv = new QVBoxLayout(sidebar_);
  sv->setContentsMargins(16, 0, 0, 12);
  sv->setSpacing(6);
  auto* picker = new QWidget(sidebar_);
  picker->setAccessibleName("Pelk's sidebar");
  picker->setToolTip("Which side of the Pelk desktop window its session sidebar sits on.");
  picker->setMaximumWidth(180);
  auto* ph = new QHBoxLayout(picker);
  ph->setContentsMargins(0, 0, 0, 0);
  ph->setSpacing(0);
  left_ = new QPushButton("Left", picker);
  right_ = new QPushButton("Right", picker);
  for (auto [b, side] : {std::pair{left_, "left"}, std::pair{right_, "right"}}) {
    b->setObjectName(side);
    b->setCheckable(true);
    ph->addWidget(b);
    std::string s = side;
    connect(b, &QPushButton::clicked, this, [this, s] {
      bridge_changed();  // the picker shows the bridge's side, never the click
      ctx_.bridge.spawn(ctx_.bridge.set_sidebar(s));
    });
  }
  sv->addWidget(row(sidebar_, 16, {text(sidebar_, "Sidebar", 15, false, QFont::DemiBold, true), picker}, 0));
  sv->addWidget(text(sidebar_,
                     "Which side of Pelk's window its sessions sit on. Pelk keeps this; a change there shows up here.",
                     14));
  note_ = text(sidebar_, "", 14);
  note_->setObjectName("note");
  sv->addWidget(note_);
  col->addWidget(sidebar_);
  col->addStretch(1);
  bridge_changed();
}

void EnvironmentsCard::bridge_changed() {
  const Published& s = ctx_.bridge.state();
  pelk_row_->setVisible(EnvironmentWords::pelk_shown(s.pelk, s.sidebar));
  std::string line = EnvironmentWords::pelk_line(s.pelk);
  pelk_line_->setText(q(line));
  pelk_line_->setVisible(!line.empty());
  sidebar_->setVisible(EnvironmentWords::pelk_shown(s.pelk, s.sidebar) && SidebarRow::shown(s.pelk, s.sidebar));
  left_->setChecked(s.sidebar == "left");
  right_->setChecked(s.sidebar == "right");
  left_->setEnabled(!s.sidebar_busy);
  right_->setEnabled(!s.sidebar_busy);
  note_->setText(q(s.sidebar_note));
  note_->setVisible(!s.sidebar_note.empty());
}

namespace {
const bool registered = register_card<EnvironmentsCard>(250, "Environments");
}  // namespace

}  // namespace tolvo::companion
