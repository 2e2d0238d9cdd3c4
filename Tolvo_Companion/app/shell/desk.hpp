#pragma once
// The stand-in desk window: the Mac's name and status line, then the registered cards in order.
#include <QLabel>
#include <QWidget>
#include <functional>
#include <string>

#include "Tolvo_Companion/app/shell/cards.hpp"

namespace tolvo::companion {

class DeskWindow : public QWidget {
 public:
  static constexpr int kWidth = 760, kHeight = 920, kMinWidth = 640, kMinHeight = 780;
  explicit DeskWindow(ShellContext& ctx, QWidget* parent = nullptr);
  virtual ~DeskWindow() = default;
  // Shows the bridge's state again (the change hook calls it).
  virtual void update_from_bridge();
  QLabel* name_label() const { return name_; }
  QLabel* line_label() const { return line_; }

 protected:
  // For a desk that lays itself out.
  struct Bare {};
  DeskWindow(ShellContext& ctx, Bare) : ctx_(ctx), name_(nullptr), line_(nullptr) {}

 private:
  ShellContext& ctx_;
  QLabel* name_;
  QLabel* line_;
};

class ThemeStore;
// The window the app opens as its desk: the desk area's, when linked in, else the stand-in.
// version: the companion's version label.
using DeskFactory = std::function<DeskWindow*(ShellContext&, ThemeStore&, const std::string& version)>;
bool register_desk(DeskFactory make);
DeskWindow* make_desk(ShellContext& ctx, ThemeStore& theme, const std::string& version);

}  // namespace tolvo::companion
