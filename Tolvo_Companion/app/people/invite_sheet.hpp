#pragma once
// The invite sheet: the guest form, the code and link handed over, and the live list of guests.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/people/invite_sheet.hpp"

class QClipboard;
class QPixmap;
class QVBoxLayout;

namespace tolvo::companion {

// PNG bytes that pass the signature check and decode through QImage.
bool decodes_png(std::string_view data);
// The picture of PNG bytes at side × side pixels, scaled without smoothing so that the code's
// modules stay sharp.
QPixmap code_pixmap(std::string_view png, int side);

class InviteSheetView : public QDialog {
  Q_OBJECT
 public:
  static constexpr int width = 500;
  static constexpr int code_side = 220;
  // share: the shell's share hook; the share button hides without one.
  InviteSheetView(People& people, QClipboard* clipboard, std::function<void(const std::string&)> share = nullptr,
                  QWidget* parent = nullptr, WallClock wall = wall_now);
  ~InviteSheetView() override;
  InviteSheet& sheet() { return sheet_; }
  // Draws the sheet again from the model.
  void redraw();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  QWidget* form();
  QWidget* handover();
  QWidget* live_list();
  QWidget* buttons();

  InviteSheet sheet_;
  QClipboard* clipboard_;
  std::function<void(const std::string&)> share_;
  QVBoxLayout* body_ = nullptr;
  QWidget* content_ = nullptr;
  int name_cursor_ = -1;
};

}  // namespace tolvo::companion
