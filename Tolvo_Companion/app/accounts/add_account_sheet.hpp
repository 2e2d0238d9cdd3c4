#pragma once
// The sheet that adds an account: the provider, its way of signing in and its fields.
#include <QDialog>
#include <QVBoxLayout>
#include <optional>

#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"

namespace tolvo::companion {

class AddAccountSheet : public QDialog {
 public:
  AddAccountSheet(Accounts& model, std::optional<AccountProvider> preset, QWidget* parent);
  void rebuild();
  AccountForm& form() { return form_; }

 private:
  void add();
  Accounts& model_;
  AccountForm form_;
  ModelFieldState models_;
  std::optional<CompanionAccount> added_;
  QVBoxLayout* body_;
};

}  // namespace tolvo::companion
