#pragma once
// The sheet that asks for the sudo password of a computer, once, for one purpose.
#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "Tolvo_Companion/core/hosts/sheets.hpp"

class QLineEdit;
class QPushButton;

namespace tolvo::companion {

class SudoSheetView : public QDialog {
 public:
  SudoSheetView(CompanionHost host, SudoPurpose purpose, std::function<void(std::optional<std::string>)> done,
                QWidget* parent);
  void reject() override;

 private:
  SudoSheet sheet_;
  QLineEdit* field_;
  QPushButton* confirm_;
};

}  // namespace tolvo::companion
