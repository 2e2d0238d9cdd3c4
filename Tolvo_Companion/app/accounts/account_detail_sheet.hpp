#pragma once
// The sheet of one account: its usage, its name and the changes it offers.
#include <QDialog>
#include <QVBoxLayout>
#include <chrono>
#include <string>

#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"

namespace tolvo::companion {

// The current time, zone and locale the views word their texts with.
struct Clocks {
  Time now() const { return std::chrono::system_clock::now(); }
  Calendar calendar = Calendar::current();
  std::string locale = current_locale();
};

class AccountDetailSheet : public QDialog {
 public:
  AccountDetailSheet(Accounts& model, std::string row_id, Clocks clocks, QWidget* parent);
  void rebuild();

 private:
  Accounts& model_;
  std::string row_id_;
  Clocks clocks_;
  bool renaming_ = false;
  std::string draft_;
  bool was_gone_ = false;
  std::string v_provider_;
  QVBoxLayout* body_;
};

}  // namespace tolvo::companion
