#pragma once
// The first-run consent question over the desk window, and the companion's own version that
// its default follows.
#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <string>

#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

// The companion's own version, from the Info.plist beside the program; empty without one.
std::string app_version();

namespace privacy_view {
// A wrapping label in the system font at the given size, dim in the palette's placeholder colour.
QLabel* text(const QString& t, int points, QWidget* parent, bool dim = false, int weight = QFont::Normal);
}  // namespace privacy_view

// Window-modal over its parent, no close button, Escape ignored: only "Continue" closes it,
// storing the switch's position as the answer.
class ConsentSheet : public QDialog {
 public:
  // version: the companion's, for the switch's position before any answer.
  ConsentSheet(Defaults& defaults, std::string domain, QWidget* parent, std::string version = app_version());
  QCheckBox* toggle() const { return toggle_; }
  QPushButton* continue_button() const { return continue_; }

 protected:
  void reject() override {}  // Escape does nothing
  // The window manager's close does nothing either; the app's own closing at quit goes
  // through, leaving the question unanswered for the next start.
  void closeEvent(QCloseEvent* e) override;

 private:
  Defaults& defaults_;
  std::string domain_;
  QCheckBox* toggle_;
  QPushButton* continue_;
};

}  // namespace tolvo::companion
