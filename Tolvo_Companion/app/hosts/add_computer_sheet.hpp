#pragma once
// The add-computer sheet: the form, the found computer with its host key or pickers, and the
// key chooser it asks for a key file.
#include <QDialog>
#include <QVBoxLayout>
#include <memory>
#include <optional>
#include <string>

#include "Tolvo_Companion/app/hosts/sudo_sheet.hpp"
#include "Tolvo_Companion/core/hosts/sheets.hpp"

class QCheckBox;
class QLineEdit;
class QMessageBox;
class QRadioButton;
class QToolButton;

namespace tolvo::companion {

// The key file the add sheet signs in with: a path, or none when the owner cancels.
class KeyChooser {
 public:
  virtual ~KeyChooser() = default;
  virtual std::optional<std::string> choose(QWidget* parent) = 0;
};
// Qt's open dialog in ~/.ssh, files only, hidden files shown.
class DialogKeyChooser : public KeyChooser {
 public:
  std::optional<std::string> choose(QWidget* parent) override;
};

// The one-time code on the clipboard, marked as a secret.

class AddComputerSheetView : public QDialog {
 public:
  AddComputerSheetView(std::shared_ptr<AddComputer> flow, KeyChooser& chooser, QWidget* parent);
  ~AddComputerSheetView() override;
  AddComputer& flow() { return *flow_; }
  // Draws the parts below the form again.
  void rebuild();
  void reject() override;

 private:
  void build_form();
  void sync_form();
  QWidget* found_section();
  std::shared_ptr<AddComputer> flow_;
  KeyChooser& chooser_;
  QLineEdit *name_, *address_, *port_, *user_, *key_, *secret_;
  QToolButton* config_;
  QRadioButton* ways_[3];
  QCheckBox* terminal_;
  QWidget *key_row_, *secret_row_;
  QVBoxLayout* lower_;
  SudoSheetView* sudo_ = nullptr;
  QMessageBox* replace_ = nullptr;
};

}  // namespace tolvo::companion
