#pragma once
// The remote desktops card with its remove confirmation, and the add sheet: thin widgets over
// the records and the sheet logic of core/remotes. The card owns its model for its life and
// hands it to the sheet.
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "Tolvo_Companion/app/desk/desk_theme.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/app/shell/sheet_card.hpp"
#include "Tolvo_Companion/core/remotes/views.hpp"

class QButtonGroup;
class QFormLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace tolvo::companion {

class AddRemoteSheet;

class RemotesCard : public SheetCard<AddRemoteSheet> {
 public:
  RemotesCard(ShellContext& ctx, QWidget* parent);
  ~RemotesCard() override;
  void bridge_changed() override;

  Remotes& remotes() { return remotes_; }
  void open_add();

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void rebuild();
  void ask_remove(const CompanionRemote& r);
  void read();
  Remotes remotes_;
  std::unique_ptr<Scope> shown_;  // the read tied to the card's appearance
  bool ready_ = false;
  QWidget* rows_;
};

class AddRemoteSheet : public QDialog {
 public:
  static constexpr int kWidth = RemoteTexts::sheet_width;
  AddRemoteSheet(Remotes& remotes, QWidget* parent);
  void rebuild();
  AddRemote& logic() { return add_; }

 protected:
  // Escape and a dismissal close as "Close" does: the typed password goes first.
  void reject() override;

 private:
  AddRemote add_;
  QFormLayout* form_;
  QButtonGroup* proto_;  // the two segments, "vnc" then "rdp"
  QLineEdit *name_, *host_, *port_, *user_, *domain_, *password_;
  QLabel *proto_note_, *note_;
  QWidget* result_;
  QProgressBar* spinner_;
  QPushButton *test_, *add_button_;
};

}  // namespace tolvo::companion
