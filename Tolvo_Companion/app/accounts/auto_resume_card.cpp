#include "Tolvo_Companion/app/accounts/auto_resume_card.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QShowEvent>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/accounts/auto_resume.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {

using kit::label;
using kit::q;

AutoResumeCard::AutoResumeCard(ShellContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName("autoResume");
  model_ = std::make_unique<AutoResumeModel>(ctx.requests);
  model_->on_change([this] { rebuild(); });
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(0, 28, 0, 0);
  body_->setSpacing(6);
  rebuild();
}

void AutoResumeCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (e->spontaneous()) return;
  ready_ = ctx_.bridge.state().ready;
  shown_ = true;
  model_->spawn(model_->read(ready_));
}

// Once shown, read again on each change of the bridge's readiness.
void AutoResumeCard::bridge_changed() {
  if (!shown_) return;
  bool ready = ctx_.bridge.state().ready;
  if (ready == ready_) return;
  ready_ = ready;
  model_->spawn(model_->read(ready));
}

void AutoResumeCard::rebuild() {
  kit::clear(body_);
  auto v = model_->view();
  auto* top = new QHBoxLayout;
  top->setSpacing(16);
  top->addWidget(label({std::string(AutoResume::kTitle), Role::ink, 17, true}, this, false), 1);
  auto* sw = new QCheckBox(this);
  sw->setObjectName("autoResumeSwitch");
  sw->setAccessibleName(q(std::string(AutoResume::kTitle)));
  sw->setToolTip(q(std::string(AutoResume::kHelp)));
  sw->setChecked(v.checked);
  sw->setEnabled(v.enabled);
  QObject::connect(sw, &QCheckBox::clicked, this, [this](bool on) { model_->spawn(model_->save(on)); });
  top->addWidget(sw);
  body_->addLayout(top);
  auto* note = label({v.note, v.accent ? Role::accent : Role::dim, 14}, this);
  note->setObjectName("autoResumeNote");
  body_->addWidget(note);
}

}  // namespace tolvo::companion
