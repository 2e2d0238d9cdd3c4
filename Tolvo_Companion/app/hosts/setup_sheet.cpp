#include "Tolvo_Companion/app/hosts/setup_sheet.hpp"

#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>

#include "Tolvo_Companion/app/hosts/sheet_parts.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;
using namespace hostsheet;

HostSetupSheetView::HostSetupSheetView(std::shared_ptr<HostSetupFlow> flow, QWidget* parent)
    : QDialog(parent), flow_(std::move(flow)) {
  body_ = sheet_body(this, "setupSheet", q(flow_->title()), HostSetupFlow::kWidth);
  flow_->changed = [this] { rebuild(); };
  flow_->shown();
  if (flow_->setup.part == HostSetup::Part::accounts) flow_->accounts().spawn(flow_->accounts().refresh());
  rebuild();
}

HostSetupSheetView::~HostSetupSheetView() { flow_->changed = [] {}; }

void HostSetupSheetView::rebuild() {
  clear(body_);
  const auto& s = flow_->hosts().state();
  auto* title = label(Line{flow_->title(), Role::ink, 24}, this);
  title->setObjectName("sheetTitle");
  body_->addWidget(title);
  std::weak_ptr<HostSetupFlow> weak = flow_;
  if (flow_->setup.part == HostSetup::Part::agents) {
    if (flow_->there) {
      body_->addWidget(agent_picker_widget(agent_picker(*flow_->there, flow_->agents), this,
                                           toggler(weak, &HostSetupFlow::agents), false));
    } else if (flow_->reading()) {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      row->addWidget(spinner(this));
      row->addWidget(label(Line{"Reading what is there\u2026", Role::ink, 13}, this), 1);
      body_->addLayout(row);
    }
  } else {
    body_->addWidget(account_picker_widget(
        account_picker(flow_->accounts().state(), flow_->copying, flow_->setup.host.name), flow_->accounts(), this,
        toggler(weak, &HostSetupFlow::copying), false));
  }
  add_steps_and_note(body_, s, this);
  auto* row = new QHBoxLayout;
  row->addWidget(button("Close", this, [this] { reject(); }));
  row->addStretch(1);
  if (s.busy) row->addWidget(spinner(this));
  QPushButton* go;
  if (flow_->setup.part == HostSetup::Part::agents) {
    go = button("Install", this, [this] { flow_->install(""); }, flow_->install_help());
    go->setEnabled(flow_->can_install());
  } else {
    go = button("Copy", this, [this] { flow_->copy(flow_->copy_list(), false); }, flow_->copy_help());
    go->setEnabled(flow_->can_copy());
  }
  go->setObjectName("go");
  go->setDefault(true);
  row->addWidget(go);
  body_->addLayout(row);
  present_asks(this, flow_, sudo_, replace_);
  fit(this);
}

void HostSetupSheetView::reject() { flow_->close(); }

}  // namespace tolvo::companion
