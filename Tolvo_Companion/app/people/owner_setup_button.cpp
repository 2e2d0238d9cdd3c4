#include "Tolvo_Companion/app/people/owner_setup_button.hpp"

#include <QHBoxLayout>
#include <QPushButton>

#include "Tolvo_Companion/app/people/owner_setup_window.hpp"
#include "Tolvo_Companion/app/people/parts.hpp"
#include "Tolvo_Companion/app/shell/clipboard.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/core/people/words.hpp"

namespace tolvo::companion {

using kit::q;
using namespace peopleui;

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
