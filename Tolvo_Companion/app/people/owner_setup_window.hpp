#pragma once
// The owner-setup window: the code a new owner's phone scans.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/people/owner_setup_model.hpp"

class QVBoxLayout;

namespace tolvo::companion {

// The owner-setup window of one model; its close is refused until the flow is closed.
class OwnerSetupWindow : public QWidget {
  Q_OBJECT
 public:
  // X11 cannot keep a window out of a screen capture; the wish is kept here for a platform
  // that can, and the bridge refuses a code while a desktop is shared.
  static constexpr bool sharing_none = true;

  explicit OwnerSetupWindow(Requests& requests, QWidget* parent = nullptr, WallClock wall = wall_now);
  ~OwnerSetupWindow() override;
  OwnerSetupModel& model() { return *model_; }
  // Made once per app: shows the window, or brings the open one forward.
  static OwnerSetupWindow* show_shared(Requests& requests);
  static OwnerSetupWindow* shared();
  // The app's about-to-quit hook: one last cancel when a code may be live, waited for at most
  // 1 s.
  static void quit();

 protected:
  void closeEvent(QCloseEvent* e) override;
  // Return presses the default button ("Make a new code").
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void redraw();
  Requests& requests_;
  std::unique_ptr<OwnerSetupModel> model_;
  QVBoxLayout* body_ = nullptr;
  QWidget* content_ = nullptr;
  bool closing_ = false;
};

}  // namespace tolvo::companion
