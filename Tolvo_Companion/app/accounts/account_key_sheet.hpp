#pragma once
// The sheet that takes an account's new key, or its AWS keys.
#include <QDialog>
#include <QVBoxLayout>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"

namespace tolvo::companion {

class AccountKeySheet : public QDialog {
 public:
  // done gets the fields to send, or none on Cancel.
  AccountKeySheet(CompanionAccount account, std::function<void(std::optional<nlohmann::json>)> done, QWidget* parent);

 private:
  void rebuild();
  void finish(bool save);
  CompanionAccount account_;
  std::function<void(std::optional<nlohmann::json>)> done_;
  std::string key_, access_key_id_, secret_access_key_, session_token_;
  QVBoxLayout* body_;
};

}  // namespace tolvo::companion
