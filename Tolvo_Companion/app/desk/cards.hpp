#pragma once
// The desk area's own cards: each follows the bridge through the desk's change hook, and the
// folders card asks a chooser for the folder to add (tests answer it themselves).
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/desk/folders.hpp"

namespace tolvo::companion {

class ThemeStore;

// A card the desk tells of each change of the bridge's published state.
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

}  // namespace tolvo::companion
