#pragma once
// Screen sharing in the app: the "Remote desktop" card, the floating bar shown while a phone
// watches or controls, and the helper's own check of the two grants.
#include <QCheckBox>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Tolvo_Companion/app/desk/desk_theme.hpp"
#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/platform/linux/words.hpp"

namespace tolvo::companion {

// The bar at the bottom of the primary screen: frameless, on top, never taking focus, outside
// the window manager's desktops so that every desktop shows it.
class SharingBar : public QWidget {
 public:
  explicit SharingBar(std::function<void()> stop);
  // Shows the bar with these lines, or updates it; placed again each time.
  void show_lines(const std::string& text, const std::optional<std::string>& detail);
  void place();
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QLabel* text_;
  QLabel* detail_;
  QPushButton* stop_;
};

// What `tolvo-screen info` beside the bridge says of the grants; read again each time the app
// comes to the front, and the access model judges again when it changed.
class ScreenGrants : public QObject {
 public:
  ScreenGrants(ScreenAccess& access, std::string helper, QObject* parent);
  bool allows(AccessKind k) const;
  // The whole report: what this display lacks, for the card's words.
  const xdg::ScreenFound& found() const { return found_; }
  void read();
  bool reading() const { return proc_ != nullptr; }
  // Called when the report changed.
  std::function<void()> changed;

 private:
  ScreenAccess& access_;
  std::string helper_;
  HelperPermissions seen_;
  xdg::ScreenFound found_;
  QPointer<QProcess> proc_;
};

// The card puts its bar, the grant check and the app's front changes on the access model for as
// long as it lives (the desk keeps its cards for the run), and follows its changes.
class ScreenCard : public QWidget, public DeskCard {
 public:
  // helper: the screen helper's path; empty: beside the bridge program.
  ScreenCard(ShellContext& ctx, QWidget* parent, std::string helper = "");
  ~ScreenCard() override;
  void bridge_changed() override;
  SharingBar* bar() const { return bar_.get(); }
  ScreenGrants* grants() const { return grants_; }

 private:
  void rebuild();
  QWidget* grant_row(AccessKind k, QWidget* parent);
  ShellContext& ctx_;
  std::unique_ptr<SharingBar> bar_;
  ScreenGrants* grants_;
  QCheckBox* switch_;
  QLabel* status_;
  QWidget* note_box_;
  QLabel* note_;
  QWidget* on_part_;
  // What the card was last built from.
  struct Shown {
    bool ready = false;
    CompanionScreen screen;
    AccessMap access;
    std::string access_note;
    xdg::ScreenFound found;
    // The theme's colours the card was drawn in.
    unsigned accent = 0, card = 0;
    bool operator==(const Shown&) const = default;
  };
  std::optional<Shown> shown_;
  Changes::Follow access_follow_;
};

}  // namespace tolvo::companion
