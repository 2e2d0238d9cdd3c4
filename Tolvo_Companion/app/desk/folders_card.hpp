#pragma once
// The folders card: the folders a phone may start a direct thread in, the one to add asked
// of a chooser (tests answer it themselves).
#include <QMessageBox>
#include <QPointer>
#include <functional>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/desk/folders.hpp"

namespace tolvo::companion {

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
