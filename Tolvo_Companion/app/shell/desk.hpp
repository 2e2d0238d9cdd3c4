#pragma once
// The stand-in desk window: the Mac's name and status line, then the registered cards in order.
#include <QLabel>
#include <QWidget>

#include "Tolvo_Companion/app/shell/cards.hpp"

namespace tolvo::companion {

class DeskWindow : public QWidget {
 public:
  static constexpr int kWidth = 760, kHeight = 920, kMinWidth = 640, kMinHeight = 780;
  explicit DeskWindow(ShellContext& ctx, QWidget* parent = nullptr);
  // Shows the bridge's state again (the change hook calls it).
  void update_from_bridge();
  QLabel* name_label() const { return name_; }
  QLabel* line_label() const { return line_; }

 private:
  ShellContext& ctx_;
  QLabel* name_;
  QLabel* line_;
};

}  // namespace tolvo::companion
