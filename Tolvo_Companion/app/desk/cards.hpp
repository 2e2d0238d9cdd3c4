#pragma once
// The desk area's own cards: each follows the bridge's changes, and the folders card asks a
// chooser for the folder to add (tests answer it themselves).
#include <QMessageBox>
#include <QPointer>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/desk/connections.hpp"
#include "Tolvo_Companion/core/desk/folders.hpp"

namespace tolvo::companion {

class ThemeStore;
enum class Role;

// The colour of a theme role for the desk's cards: from the desk's theme once a desk exists,
// else the nearest role of the widget's palette.
void use_desk_theme(const ThemeStore* theme);
QColor desk_colour(Role r, const QWidget* w);

// A card told of each change of the bridge's published state: the desk makes one follow of the
// bridge for each such card it shows, ended with the desk.
class DeskCard {
 public:
  virtual ~DeskCard() = default;
  virtual void bridge_changed() = 0;
};

// Asks the owner for a folder; absent when cancelled. The app's asks a directory dialog.
using FolderChooser = std::function<std::optional<std::string>(QWidget* parent)>;
// An empty chooser brings the dialog back.
void use_folder_chooser(FolderChooser chooser);

class FoldersCard : public QWidget, public DeskCard {
 public:
  FoldersCard(ShellContext& ctx, QWidget* parent);
  void bridge_changed() override;
  Folders& folders() { return folders_; }
  QMessageBox* alert() const { return alert_; }
  void choose();

 private:
  void show_folders();
  void ask_remove(const ThreadFolder& f);
  ShellContext& ctx_;
  Folders folders_;
  std::string home_;
  std::optional<bool> ready_;
  QPointer<QMessageBox> alert_;
  QWidget* rows_;
  QWidget* empty_;
  QWidget* note_;
  QWidget* add_;
};

class EnvironmentsCard : public QWidget, public DeskCard {
 public:
  EnvironmentsCard(ShellContext& ctx, QWidget* parent);
  void bridge_changed() override;

 private:
  ShellContext& ctx_;
  QWidget *pelk_row_, *sidebar_;
  QLabel *pelk_line_, *note_;
  QPushButton *left_, *right_;
};

class ConnectionsCard : public QWidget, public DeskCard {
 public:
  ConnectionsCard(ShellContext& ctx, QWidget* parent);
  ~ConnectionsCard() override;
  void bridge_changed() override;
  Tunnel& tunnel() { return tunnel_; }
  QMessageBox* alert() const { return alert_; }

 protected:
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  struct Parts;
  void show_state();
  void poll();
  void save();
  void ask_remove();
  ShellContext& ctx_;
  Tunnel tunnel_;
  bool edited_ = false;
  bool polling_ = false;
  uint64_t round_ = 0;  // a new round of reads ends the one before
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QPointer<QMessageBox> alert_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tolvo::companion
