#pragma once
// The accounts card and its sheets as Qt widgets: thin layouts over the view records of
// core/accounts/card.hpp, rebuilt whenever the model changes.
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QVBoxLayout>
#include <QWidget>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/accounts/auto_resume_model.hpp"
#include "Tolvo_Companion/core/accounts/card.hpp"
#include "Tolvo_Companion/core/accounts/model.hpp"
#include "Tolvo_Companion/platform/terminal/terminal.hpp"

namespace tolvo::companion {

// The current time, zone and locale the views word their texts with.
struct Clocks {
  Time now() const { return std::chrono::system_clock::now(); }
  Calendar calendar = Calendar::current();
  std::string locale = current_locale();
};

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

// The "Model ID" field of the Bedrock forms with its list of the region's models. state and model
// belong to the sheet, which draws the field again through changed.
QWidget* bedrock_model_field(QWidget* sheet, Accounts& accounts, ModelFieldState& state, std::string& model,
                             std::optional<nlohmann::json> listing, std::string scope, std::function<void()> changed);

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

class AutoResumeCard : public QWidget, public DeskCard {
 public:
  AutoResumeCard(ShellContext& ctx, QWidget* parent);
  void bridge_changed() override;
  AutoResumeModel& model() { return *model_; }
  void rebuild();

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  ShellContext& ctx_;
  std::unique_ptr<AutoResumeModel> model_;
  bool shown_ = false;
  bool ready_ = false;
  QVBoxLayout* body_;
};

}  // namespace tolvo::companion
