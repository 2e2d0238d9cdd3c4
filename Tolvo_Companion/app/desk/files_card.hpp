#pragma once
// The "Files" card: whether the companion may open Downloads, Desktop and Documents. This
// system has no grant to give for them, so the card reads them and says what the account can
// open; there is no question to raise and no settings pane or Full Disk Access to lead to.
#include <QLabel>
#include <QProgressBar>
#include <QWidget>

#include "Tolvo_Companion/app/desk/desk_theme.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/desk/files.hpp"

namespace tolvo::companion {

class FilesCard : public QWidget, public DeskCard {
 public:
  FilesCard(ShellContext& ctx, QWidget* parent);
  // Drawn again when the desk's theme changed.
  void bridge_changed() override;
  FilesAccessModel& files() { return files_; }
  // Reads the folders again; the first time (or for another copy) through the model's ask,
  // which here puts no question.
  void refresh();

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void show_state();
  ShellContext& ctx_;
  FilesAccessModel files_;
  QProgressBar* spinner_;
  QLabel* note_;
  QWidget* rows_;
  unsigned painted_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tolvo::companion
