#pragma once
// The desk's button that opens the owner-setup window while the bridge offers it.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/people/owner_setup_model.hpp"

class QPushButton;

namespace tolvo::companion {

class Bridge;

// "Set up this Mac's owner…", shown only while the bridge says owner setup is available.
class OwnerSetupButton : public QWidget {
  Q_OBJECT
 public:
  OwnerSetupButton(Bridge& bridge, QWidget* parent = nullptr);
  // Called after each change of the bridge link.
  void bridge_changed();
  QPushButton* button() const { return button_; }
  OwnerSetupCheck& check() { return check_; }

 private:
  Bridge& bridge_;
  OwnerSetupCheck check_;
  QPushButton* button_;
};

}  // namespace tolvo::companion
