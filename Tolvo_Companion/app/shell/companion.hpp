#pragma once
// The app itself: the tray icon and its menu, the desk window and the feedback stand-in over
// the one Bridge, the theme applied to every window, and the quit sequence.
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <memory>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/app/shell/desk.hpp"
#include "Tolvo_Companion/core/access/screen_access.hpp"
#include "Tolvo_Companion/core/crash/reporter.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/machine/lid_login.hpp"
#include "Tolvo_Companion/core/menu/menu.hpp"
#include "Tolvo_Companion/core/people/people.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"
#include "Tolvo_Companion/core/update/updater.hpp"

class QMenu;
class QClipboard;

namespace tolvo::companion {

class Companion {
 public:
  // info_dir: the folder of Info.plist (the program's own).
  Companion(Requests& requests, Host host, QClipboard* clipboard, std::string info_dir);
  ~Companion();

  Bridge& bridge() { return bridge_; }
  People& people() { return people_; }
  LidLogin& lid_login() { return lid_login_; }
  ScreenAccess& access() { return access_; }
  UpdateArea& updates() { return updates_; }
  CrashReporter& reporter() { return reporter_; }
  ThemeStore& theme() { return theme_; }
  QSystemTrayIcon& tray() { return *tray_; }
  QMenu& menu() { return *menu_; }
  DeskWindow* desk() const { return desk_; }
  QWidget* feedback() const { return feedback_; }
  const IconLook& icon() const { return icon_; }

  // The stand-in desk, shown without taking the focus; showing it starts the link.
  void show_desk();
  // The feedback window, brought to the front.
  void show_feedback();
  void copy_version();
  void press(MenuAction a);
  // Releases the lid hold, stops a bridge this app started, lets the lid sleep again. Runs
  // once, whichever way the app ends.
  void before_quit();
  // Applies the colour scheme and theme to the whole app.
  void apply_theme();
  bool dark() const { return dark_; }

 private:
  void changed();
  void rebuild_menu();
  std::string version_line() const;

  Host host_;
  Bridge bridge_;
  People people_;
  LidLogin lid_login_;
  ScreenAccess access_;
  UpdateArea updates_;
  Changes::Follow bridge_follow_, people_follow_, lid_login_follow_, access_follow_, updates_follow_;
  CrashReporter reporter_;
  int consent_token_ = 0;
  ThemeStore theme_;
  QClipboard* clipboard_;
  std::string info_dir_;
  ShellContext ctx_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QMenu> menu_;
  QPointer<DeskWindow> desk_;
  QPointer<QWidget> feedback_;
  IconLook icon_{IconShape::ring, Role::dim};
  bool dark_ = false;
  bool quit_done_ = false;
  // The update side: made after the bridge, gone before it.
  std::unique_ptr<Updater> updater_;
};

}  // namespace tolvo::companion
