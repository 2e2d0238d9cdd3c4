#include "Tolvo_Companion/app/shell/desk.hpp"

#include <QScrollArea>
#include <QVBoxLayout>

#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {

DeskWindow::DeskWindow(ShellContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setWindowTitle("Tolvo Companion");
  resize(kWidth, kHeight);
  setMinimumSize(kMinWidth, kMinHeight);
  auto* outer = new QVBoxLayout(this);
  name_ = new QLabel(this);
  name_->setObjectName("name");
  QFont f = name_->font();
  f.setPointSizeF(f.pointSizeF() * 1.6);
  name_->setFont(f);
  line_ = new QLabel(this);
  line_->setObjectName("line");
  line_->setWordWrap(true);
  outer->addWidget(name_);
  outer->addWidget(line_);

  auto* scroll = new QScrollArea(this);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* list = new QWidget(scroll);
  auto* cards = new QVBoxLayout(list);
  for (const auto& card : registered_cards()) {
    if (QWidget* w = card.make(ctx_, list)) {
      w->setObjectName(QString::fromStdString("card:" + card.name));
      cards->addWidget(w);
    }
  }
  cards->addStretch(1);
  scroll->setWidget(list);
  outer->addWidget(scroll, 1);
  update_from_bridge();
}

namespace {
DeskFactory& desk_factory() {
  static DeskFactory f;
  return f;
}
}  // namespace

bool register_desk(DeskFactory make) {
  desk_factory() = std::move(make);
  return true;
}

DeskWindow* make_desk(ShellContext& ctx, ThemeStore& theme, const std::string& version) {
  if (desk_factory()) return desk_factory()(ctx, theme, version);
  return new DeskWindow(ctx);
}

void DeskWindow::update_from_bridge() {
  if (!name_) return;
  const auto& s = ctx_.bridge.state();
  name_->setText(QString::fromStdString(s.name));
  line_->setText(QString::fromStdString(s.line));
}

}  // namespace tolvo::companion
