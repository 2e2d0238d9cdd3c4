#pragma once
// The computers card and its sheets as Qt widgets: thin layouts over the records and sheet
// state of core/hosts, drawn again whenever a model changes.
#include <memory>
#include <optional>
#include <string>

#include <QDialog>
#include <QVBoxLayout>
#include <QWidget>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/hosts/sheets.hpp"
#include "Tolvo_Companion/platform/terminal/terminal.hpp"

class QClipboard;
class QLineEdit;
class QCheckBox;
class QRadioButton;
class QPushButton;
class QToolButton;
class QMessageBox;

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
class ClipboardPasteboard : public Pasteboard {
 public:
  explicit ClipboardPasteboard(QClipboard* clipboard) : clipboard_(clipboard) {}
  void put_secret(const std::string& text) override;

 private:
  QClipboard* clipboard_;
};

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

class HostsCard : public QWidget {
 public:
  static constexpr int kWidth = 640;
  HostsCard(ShellContext& ctx, QWidget* parent, KeyChooser* chooser = nullptr);
  ~HostsCard() override;

  Hosts& model() { return *hosts_; }
  Accounts& accounts() { return *accounts_; }
  void rebuild();
  void open_add();
  void open_setup(const CompanionHost& host, HostSetup::Part part);
  void open_sign_in(const CompanionHost& host);
  QDialog* sheet() const { return sheet_; }
  QDialog* sudo_sheet() const { return sudo_; }

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  QWidget* entry(const HostEntryView& e, const CompanionHost& host);
  QWidget* sandbox_row(const SandboxRowView& v, const CompanionHost& host);
  void act(const std::string& id, const CompanionHost& host);
  void confirm_update(CompanionHost host);
  void confirm_remove(CompanionHost host);
  void close_sheet();
  void sync_sudo();

  ShellContext& ctx_;
  DialogKeyChooser own_chooser_;
  KeyChooser& chooser_;
  ClipboardPasteboard pasteboard_;
  TerminalWindows windows_;
  std::unique_ptr<Hosts> hosts_;
  std::unique_ptr<Accounts> accounts_;
  std::shared_ptr<int> showing_;
  QVBoxLayout* body_;
  QDialog* sheet_ = nullptr;
  SudoSheetView* sudo_ = nullptr;
};

}  // namespace tolvo::companion
