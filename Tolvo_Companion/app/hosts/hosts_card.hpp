#pragma once
// The computers card: the computers this one reaches, each with its actions, and the sheets
// it opens over itself.
#include <QDialog>
#include <QMessageBox>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>

#include "Tolvo_Companion/app/hosts/add_computer_sheet.hpp"
#include "Tolvo_Companion/app/hosts/sudo_sheet.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/hosts/sheets.hpp"
#include "Tolvo_Companion/platform/terminal/terminal.hpp"

class QClipboard;

namespace tolvo::companion {

// The one-time code on the clipboard, marked as a secret.
class ClipboardPasteboard : public Pasteboard {
 public:
  explicit ClipboardPasteboard(QClipboard* clipboard) : clipboard_(clipboard) {}
  void put_secret(const std::string& text) override;

 private:
  QClipboard* clipboard_;
};

class HostsCard : public QWidget, public DeskCard {
 public:
  static constexpr int kWidth = 640;
  HostsCard(ShellContext& ctx, QWidget* parent, KeyChooser* chooser = nullptr);
  ~HostsCard() override;
  // Reads again when the bridge comes up while the card is shown.
  void bridge_changed() override;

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
  void confirm(const Confirmation& c, const char* name, QMessageBox::ButtonRole role, std::function<void()> action);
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
  bool ready_ = false;
  QVBoxLayout* body_;
  QDialog* sheet_ = nullptr;
  SudoSheetView* sudo_ = nullptr;
};

}  // namespace tolvo::companion
