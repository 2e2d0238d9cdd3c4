#pragma once
// The "Send feedback" window: kind, text, pictures, the diagnostics switch and the exact
// preview, and the three roads out (the bridge, mail, the clipboard). Its texts and enabling
// come from core's form; this is only the drawing and the wiring.
#include <QColor>
#include <QStringList>
#include <QWidget>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Tolvo_Companion/core/feedback/pictures.hpp"
#include "Tolvo_Companion/core/feedback/view.hpp"
#include "Tolvo_Companion/core/link/requests.hpp"
#include "Tolvo_Companion/core/link/task.hpp"
#include "Tolvo_Companion/core/system/system.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

class QCheckBox;
class QClipboard;
class QHBoxLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace tolvo::companion {

struct FeedbackContext {
  Requests& requests;
  Defaults& defaults;
  std::string domain;
  std::string version;  // the companion's, for the consent preset
  QClipboard* clipboard = nullptr;
  std::string app_line;  // "Tolvo Companion 1.4 (52)"
  std::string system;    // the OS as the machine describes itself
  std::string mail_address;
  std::filesystem::path tmp;
  std::function<QColor(Role)> ink;
  // The files the owner picked (several at once), empty when cancelled.
  std::function<QStringList(QWidget*)> choose;
};

// The context of the app's window: the version and mail address from the Info.plist in
// info_dir, the system as the machine describes itself, the user's temporary folder.
FeedbackContext feedback_context(Requests& requests, Defaults& defaults, std::string domain, const std::string& info_dir,
                                 QClipboard* clipboard, std::function<QColor(Role)> ink);

// The file chooser limited to pictures.
QStringList choose_pictures(QWidget* parent);
// A picture file or clipboard image as straight RGBA rows; none when it does not decode.
std::optional<Pixels> pixels_of(const QImage& image);
std::optional<Pixels> read_picture(const QString& path);

class FeedbackWindow : public QWidget {
 public:
  explicit FeedbackWindow(FeedbackContext ctx, QWidget* parent = nullptr);
  ~FeedbackWindow() override;

  const feedback::Form& form() const { return form_; }
  bool can_mail() const;
  bool consent_allows() const;

  void set_kind(FeedbackKind k);
  void set_text(const std::string& text);
  void set_include_diagnostics(bool on);
  void go();
  void fall_back();
  void close_report();
  void paste();
  void choose();
  void remove(size_t index);

  QPushButton* send_button() const { return send_; }
  QPushButton* close_button() const { return close_; }
  QPushButton* fallback_button() const { return fallback_; }
  QPushButton* sharing_on_button() const { return sharing_on_; }
  QPushButton* paste_button() const { return paste_; }
  QPushButton* choose_button() const { return choose_; }
  QLabel* status_label() const { return status_; }
  QLabel* preview_label() const { return preview_; }
  QWidget* sharing_off_box() const { return sharing_off_; }

 protected:
  void showEvent(QShowEvent* e) override;
  // Return sends and Escape cancels, as the keys the editor leaves unused.
  void keyPressEvent(QKeyEvent* e) override;
  // A new theme or mode: the roles' colours drawn again.
  void changeEvent(QEvent* e) override;

 private:
  void read_diagnostics();
  void offer(const std::vector<std::optional<Pixels>>& offered);
  void copy(const std::string& subject, const std::string& body);
  void cancel_send();
  void consent_changed();
  void refresh();
  void rebuild_strip();
  QLabel* section(QVBoxLayout* column, const QString& title, QWidget* content, const QString& note);
  QColor ink(Role r) const;

  FeedbackContext ctx_;
  feedback::Form form_;
  bool was_on_ = false;
  int consent_token_ = 0;
  Scope reads_;
  std::unique_ptr<Scope> sending_;  // the running send; reset to cancel it

  QWidget* sharing_off_ = nullptr;
  QLabel* sharing_text_ = nullptr;
  QPushButton* sharing_on_ = nullptr;
  std::vector<QPushButton*> kinds_;
  std::vector<QLabel*> notes_;
  QLabel* text_title_ = nullptr;
  QPlainTextEdit* editor_ = nullptr;
  QWidget* strip_ = nullptr;
  QHBoxLayout* strip_row_ = nullptr;
  QWidget* add_row_ = nullptr;
  QPushButton* paste_ = nullptr;
  QPushButton* choose_ = nullptr;
  QLabel* picture_note_ = nullptr;
  std::vector<QPushButton*> removes_;
  QCheckBox* include_ = nullptr;
  QLabel* preview_ = nullptr;
  QLabel* footer_ = nullptr;
  QProgressBar* spinner_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* fallback_ = nullptr;
  QPushButton* close_ = nullptr;
  QPushButton* send_ = nullptr;
};

}  // namespace tolvo::companion
