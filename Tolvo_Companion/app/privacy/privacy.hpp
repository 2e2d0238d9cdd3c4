#pragma once
// The consent question over the desk window, and the privacy card among its cards.
#include <QCheckBox>
#include <QDialog>
#include <QWidget>
#include <string>

#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

// The companion's own version, from the Info.plist beside the program; empty without one.
std::string app_version();

// Window-modal over its parent, no close button, Escape ignored: only "Continue" closes it,
// storing the switch's position as the answer.
class ConsentSheet : public QDialog {
 public:
  ConsentSheet(Defaults& defaults, std::string domain, QWidget* parent);
  QCheckBox* toggle() const { return toggle_; }
  QPushButton* continue_button() const { return continue_; }

 protected:
  void reject() override {}  // Escape and the window manager's close do nothing

 private:
  Defaults& defaults_;
  std::string domain_;
  QCheckBox* toggle_;
  QPushButton* continue_;
};

// The privacy card: its switch shows whether sharing is on and answered, and answers when
// flipped; it follows every answer given elsewhere.
class PrivacySection : public QWidget {
 public:
  PrivacySection(Defaults& defaults, std::string domain, QWidget* parent);
  ~PrivacySection() override;
  QCheckBox* toggle() const { return toggle_; }
  void refresh();

 private:
  Defaults& defaults_;
  std::string domain_;
  QCheckBox* toggle_;
  int token_ = 0;
};

}  // namespace tolvo::companion
