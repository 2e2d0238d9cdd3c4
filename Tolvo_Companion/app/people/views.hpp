#pragma once
// The people views: the invite sheet, the join window, the owner-setup window and its button.
// Thin: texts, enabling and sizes come from the people models; these only draw them and hand
// clicks back.
#include <QDialog>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "Tolvo_Companion/core/people/invite_sheet.hpp"
#include "Tolvo_Companion/core/people/join_window.hpp"
#include "Tolvo_Companion/core/people/owner_setup_model.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

class QClipboard;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tolvo::companion {

// PNG bytes that pass the signature check and decode through QImage.
bool decodes_png(std::string_view data);
// The picture of PNG bytes at side × side pixels, scaled without smoothing so that the code's
// modules stay sharp.
QPixmap code_pixmap(std::string_view png, int side);
// Puts a link on the clipboard marked as a secret for clipboard managers.
void copy_secret(QClipboard* clipboard, const std::string& text);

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

// The one "Join request" window: made on first show, only hidden afterwards.
class JoinView : public QWidget {
  Q_OBJECT
 public:
  struct Source {
    std::vector<JoinRequest> joins;
    std::string mac;
    bool busy = false;
    std::string note;
    bool operator==(const Source&) const = default;
  };
  // answer(request, approve) sends the owner's answer through the bridge link; theme gives the
  // owner's theme at each drawing (the standard one without it), whose dark values the window
  // always takes.
  JoinView(People& people, std::function<void(const JoinRequest&, bool)> answer, QWidget* parent = nullptr,
           std::function<InkSet()> theme = {});
  void set_answer(std::function<void(const JoinRequest&, bool)> answer) { answer_ = std::move(answer); }
  // The published requests, busy mark and note, after each change; the same again draws
  // nothing.
  void set(Source s);
  // Brings the window forward, centred the first time.
  void present();
  JoinApproval& approval() { return approval_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  // Return presses the default button (Deny, when one request is listed).
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void redraw();
  JoinApproval approval_;
  std::function<void(const JoinRequest&, bool)> answer_;
  std::function<InkSet()> theme_;
  Source source_;
  QVBoxLayout* body_ = nullptr;
  QWidget* content_ = nullptr;
  bool placed_ = false;
};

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

// "Set up this Mac's owner…", shown only while the bridge says owner setup is available.
class OwnerSetupButton : public QWidget {
  Q_OBJECT
 public:
  OwnerSetupButton(Bridge& bridge, QWidget* parent = nullptr);
  // Called after each change of the bridge link.
  void bridge_changed();
  QPushButton* button() const { return button_; }
  OwnerSetupCheck& check() { return check_; }

 private:
  Bridge& bridge_;
  OwnerSetupCheck check_;
  QPushButton* button_;
};

}  // namespace tolvo::companion
