#pragma once
// The accounts card: the accounts this computer signs agents in with, their usage and the
// fallback order, and the sheets it opens over itself.
#include <QDialog>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/app/accounts/account_detail_sheet.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"
#include "Tolvo_Companion/platform/terminal/terminal.hpp"

namespace tolvo::companion {

class AccountsCard : public QWidget, public DeskCard {
 public:
  static constexpr int kWidth = 640;
  AccountsCard(ShellContext& ctx, QWidget* parent);
  ~AccountsCard() override;
  void bridge_changed() override;

  Accounts& model() { return *model_; }
  // Draws the model's state again.
  void rebuild();
  void open_add();
  void open_detail(const std::string& row_id);
  QDialog* sheet() const { return sheet_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void clear();
  QWidget* row(const AccountRowView& r);
  QWidget* order(const OrderSectionView& o);
  void save_order(std::vector<std::string> chain, std::optional<bool> auto_switch = std::nullopt);

  ShellContext& ctx_;
  Clocks clocks_;
  TerminalWindows windows_;
  std::unique_ptr<Accounts> model_;
  QVBoxLayout* body_;
  bool shown_ = false;
  bool ready_ = false;
  QDialog* sheet_ = nullptr;
};

}  // namespace tolvo::companion
