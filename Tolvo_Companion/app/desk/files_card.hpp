#pragma once
// The "Files" card: whether the companion may open Downloads, Desktop and Documents, the
// button that asks, and Full Disk Access behind a warning.
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>
#include <memory>

#include "Tolvo_Companion/app/desk/cards.hpp"
#include "Tolvo_Companion/core/desk/files.hpp"

namespace tolvo::companion {

class FilesCard : public QWidget, public DeskCard {
 public:
  FilesCard(ShellContext& ctx, QWidget* parent);
  // Drawn again when the desk's theme changed.
  void bridge_changed() override;
  FilesAccessModel& files() { return files_; }
  QMessageBox* alert() const { return alert_; }
  // The header button's action and the Full Disk Access question.
  void press();
  void ask_full_disk();
  // The System Settings panes have no counterpart here: nothing opens.
  static void open(std::string_view url) { (void)url; }

 protected:
  void showEvent(QShowEvent*) override;

 private:
  void show_state();
  ShellContext& ctx_;
  FilesAccessModel files_;
  QPointer<QMessageBox> alert_;
  QProgressBar* spinner_;
  QPushButton* button_;
  QLabel* note_;
  QWidget* rows_;
  unsigned painted_ = 0;
};

}  // namespace tolvo::companion
