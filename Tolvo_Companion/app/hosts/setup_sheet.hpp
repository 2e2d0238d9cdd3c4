#pragma once
// The sheet that installs agents on a computer or copies accounts to it.
#include <QDialog>
#include <QVBoxLayout>
#include <memory>

#include "Tolvo_Companion/app/hosts/sudo_sheet.hpp"
#include "Tolvo_Companion/core/hosts/sheets.hpp"

class QMessageBox;

namespace tolvo::companion {

class HostSetupSheetView : public QDialog {
 public:
  HostSetupSheetView(std::shared_ptr<HostSetupFlow> flow, QWidget* parent);
  ~HostSetupSheetView() override;
  HostSetupFlow& flow() { return *flow_; }
  void rebuild();
  void reject() override;

 private:
  std::shared_ptr<HostSetupFlow> flow_;
  QVBoxLayout* body_;
  SudoSheetView* sudo_ = nullptr;
  QMessageBox* replace_ = nullptr;
};

}  // namespace tolvo::companion
