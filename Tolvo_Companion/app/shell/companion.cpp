#include "Tolvo_Companion/app/shell/companion.hpp"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QMenu>
#include <QStyleFactory>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/feedback/feedback_window.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"

#include <unistd.h>

#include <cstdlib>

namespace tolvo::companion {

Companion::Companion(Requests& requests, Host host, QClipboard* clipboard, std::string info_dir)
    : host_(host),
      bridge_(requests, host),
      people_(bridge_, host.defaults),
      lid_login_(bridge_),
      access_(bridge_),
      updates_(bridge_),
      reporter_(requests, host.defaults, host.bundle),
      theme_(host.defaults, host.bundle),
      clipboard_(clipboard),
      info_dir_(std::move(info_dir)),
      ctx_{bridge_, people_, lid_login_, access_, updates_, requests, clipboard, host.defaults, host.opener},
      tray_(std::make_unique<QSystemTrayIcon>()),
      menu_(std::make_unique<QMenu>()) {
  theme_.on_apply([this](Appearance) { apply_theme(); });
  theme_.on_ink([this] { apply_theme(); });
  bridge_follow_ = bridge_.follow([this] { changed(); });
  people_follow_ = people_.follow([this] { changed(); });
  lid_login_follow_ = lid_login_.follow([this] { changed(); });
  access_follow_ = access_.follow([this] { changed(); });
  updates_follow_ = updates_.follow([this] { changed(); });
  bridge_.hand_over_reports = [this] { reporter_.hand_over(); };
  consent_token_ = consent_notice::observe([this] { bridge_.consent_changed(); });
  tray_->setContextMenu(menu_.get());
  tray_->setToolTip("Tolvo Companion");
  // A left click opens the menu too, as the only way in.
  QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(), [this](QSystemTrayIcon::ActivationReason r) {
    if (r == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
  });
  apply_theme();
  rebuild_menu();
  tray_->show();
  const char* home = std::getenv("HOME");
  updater_ = std::make_unique<Updater>(bridge_, updates_, UpdaterHost{info_dir_, host_.support_dir, home ? home : "",
                                                            [this] {
                                                              before_quit();
                                                              QCoreApplication::quit();
                                                            },
                                                            int(::getpid())});
}

Companion::~Companion() {
  updater_.reset();
  bridge_follow_.end();
  people_follow_.end();
  lid_login_follow_.end();
  access_follow_.end();
  updates_follow_.end();
  consent_notice::forget(consent_token_);
  delete desk_.data();
  delete feedback_.data();
}

void Companion::apply_theme() {
  if (auto* fusion = QStyleFactory::create("Fusion")) QApplication::setStyle(fusion);
  dark_ = dark_for(theme_.scheme());
  QApplication::setPalette(palette_of(theme_.ink(), dark_));
  changed();
}

std::string Companion::version_line() const {
  return CompanionVersion::line(CompanionVersion::label(CompanionVersion::read_info(info_dir_)));
}

void Companion::changed() {
  icon_ = icon_look(bridge_.state(), access_.state());
  QIcon icon;
  for (int size : {16, 22, 24, 32, 48}) icon.addPixmap(draw_icon(icon_, theme_.ink(), dark_, size));
  if (tray_) tray_->setIcon(icon);
  rebuild_menu();
  if (desk_) desk_->update_from_bridge();
}

void Companion::rebuild_menu() {
  if (!menu_) return;
  menu_->clear();
  auto items =
      menu_items(bridge_.state(), people_.state(), lid_login_.state(), access_.state(), updates_.state(), version_line());
  for (const auto& item : items) {
    if (item.kind == MenuItem::Kind::separator) {
      menu_->addSeparator();
      continue;
    }
    QAction* a = menu_->addAction(QString::fromStdString(item.text));
    a->setEnabled(item.enabled);
    if (!item.tooltip.empty()) a->setToolTip(QString::fromStdString(item.tooltip));
    if (item.kind == MenuItem::Kind::text) continue;
    MenuAction act = item.action;
    QObject::connect(a, &QAction::triggered, menu_.get(), [this, act] { press(act); });
  }
  menu_->setToolTipsVisible(true);
}

void Companion::press(MenuAction a) {
  switch (a) {
    case MenuAction::toggle: bridge_.spawn(bridge_.toggle()); break;
    case MenuAction::lid: lid_login_.set_lid(!lid_login_.state().lid_on); break;
    case MenuAction::stop_screen: access_.spawn(access_.stop_screen()); break;
    case MenuAction::joins: people_.show_joins(); break;
    case MenuAction::open_desk: show_desk(); break;
    case MenuAction::check_updates: updates_.check_for_update(true); break;
    case MenuAction::feedback: show_feedback(); break;
    case MenuAction::copy_version: copy_version(); break;
    case MenuAction::quit:
      before_quit();
      QCoreApplication::quit();
      break;
    case MenuAction::none: break;
  }
}

void Companion::show_desk() {
  if (!desk_) {
    desk_ = make_desk(ctx_, theme_, CompanionVersion::label(CompanionVersion::read_info(info_dir_)));
    desk_->setAttribute(Qt::WA_ShowWithoutActivating);
  }
  desk_->show();
  bridge_.start();
  reporter_.start();
}

void Companion::show_feedback() {
  if (!feedback_)
    feedback_ = new FeedbackWindow(feedback_context(ctx_.requests, host_.defaults, host_.bundle, info_dir_, clipboard_,
                                                    [this](Role r) { return qcolor(theme_.ink().resolve(r, dark_)); }));
  feedback_->show();
  feedback_->raise();
  feedback_->activateWindow();
}

void Companion::copy_version() {
  if (!clipboard_) return;
  clipboard_->clear();
  clipboard_->setText(QString::fromStdString(version_line()));
}

void Companion::before_quit() {
  if (quit_done_) return;
  quit_done_ = true;
  lid_login_.release_lid_hold();
  bridge_.stop_if_owned();
  host_.lid.release();
}

}  // namespace tolvo::companion
