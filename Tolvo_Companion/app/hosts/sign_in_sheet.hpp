#pragma once
// The sheet that runs an agent's own sign-in on a computer, for the owner to finish in this
// computer's browser.
#include <QDialog>
#include <QVBoxLayout>
#include <memory>

#include "Tolvo_Companion/core/hosts/sheets.hpp"

namespace tolvo::companion {

class HostSignInSheetView : public QDialog {
 public:
  HostSignInSheetView(std::shared_ptr<HostSignInRun> run, QWidget* parent);
  ~HostSignInSheetView() override;
  HostSignInRun& run() { return *run_; }
  void rebuild();
  void reject() override;

 private:
  std::shared_ptr<HostSignInRun> run_;
  QVBoxLayout* body_;
};

}  // namespace tolvo::companion
