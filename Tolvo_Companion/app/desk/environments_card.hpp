#pragma once
// The environments card: where the phone's threads run by default.
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "Tolvo_Companion/app/shell/cards.hpp"

namespace tolvo::companion {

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

}  // namespace tolvo::companion
