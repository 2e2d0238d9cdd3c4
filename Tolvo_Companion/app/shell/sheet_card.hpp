#pragma once
// A desk card over a model of its own that may hold one question and one sheet open over
// itself; the callbacks it hands out check that it is still there.
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <memory>

#include "Tolvo_Companion/app/shell/cards.hpp"

namespace tolvo::companion {

template <class Sheet>
class SheetCard : public QWidget, public DeskCard {
 public:
  // The open question and sheet, for tests.
  QMessageBox* alert() const { return alert_; }
  Sheet* sheet() const { return sheet_; }

 protected:
  SheetCard(ShellContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {}

  ShellContext& ctx_;
  // Reset first in a card's destructor, before its model goes.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  QPointer<QMessageBox> alert_;
  QPointer<Sheet> sheet_;
};

}  // namespace tolvo::companion
