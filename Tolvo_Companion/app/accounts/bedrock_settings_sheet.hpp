#pragma once
// The sheet that changes a Bedrock account's region and model.
#include <QDialog>
#include <QVBoxLayout>
#include <string>

#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"

namespace tolvo::companion {

class BedrockSettingsSheet : public QDialog {
 public:
  BedrockSettingsSheet(Accounts& model, CompanionAccount account, QWidget* parent);
  void rebuild();

 private:
  Accounts& model_;
  CompanionAccount account_;
  std::string region_, model_id_, note_;
  ModelFieldState models_;
  QVBoxLayout* body_;
};

}  // namespace tolvo::companion
