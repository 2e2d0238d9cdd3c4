// tolvo-companion: the desktop companion of the bridge, in the tray.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QClipboard>
#include <QSocketNotifier>

#include "Tolvo_Companion/app/shell/companion.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/core/feedback/sending.hpp"
#include "Tolvo_Companion/core/link/carryover.hpp"
#include "Tolvo_Companion/core/link/launcher.hpp"
#include "Tolvo_Companion/core/menu/menu.hpp"
#include "Tolvo_Companion/platform/crashsource/crashsource.hpp"
#include "Tolvo_Companion/platform/linux/linux.hpp"
#include "internal/diag/report.hpp"
#include "internal/confdir/confdir.hpp"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
  char c = 1;
  ssize_t n = ::write(signal_pipe[1], &c, 1);
  (void)n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo::companion;
  QApplication app(argc, argv);
  app.setApplicationName("Tolvo Companion");
  app.setQuitOnLastWindowClosed(false);

  QtExecutor executor;
  Requests requests(executor);
  ProcLauncher launcher;
  xdg::InhibitLidWake lid;
  xdg::AutostartLogin login(xdg::autostart_dir(), xdg::self_path());
  xdg::FileDefaults defaults(xdg::defaults_dir());
  xdg::XdgOpener opener;
  const std::string here = xdg::self_dir();
  Host host{launcher, lid, login, defaults, opener, "com.plennivox.tolvo.companion",
            tolvo::confdir::default_dir().value_or(""), here};

  // Before any window: the older install's folder and settings, then the theme (made with
  // the companion below).
  Carryover::move_folder();
  Carryover::copy_settings(defaults, Carryover::old_bundle, host.bundle);
  Companion companion(requests, host, QGuiApplication::clipboard(), here);
  // Mail roads of earlier runs left their pictures for the mail client; they have had their time.
  {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (!ec) feedback::remove_mail_folders(tmp);
  }
  companion.show_desk();
  // The last run's crash goes to the reporter; this run's is written to a file of its own.
  auto info = CompanionVersion::read_info(here);
  auto text = [&](const char* key) {
    auto it = info.find(key);
    return it != info.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto described = tolvo::diag::describe("");
  CrashSource crashes((std::filesystem::path(host.support_dir) / "companion-crash").string(),
                      {text("CFBundleShortVersionString"), text("CFBundleVersion"), described.os, described.device});
  companion.reporter().did_receive(crashes.start());
  HangWatchdog watchdog((std::filesystem::path(host.support_dir) / "companion-crash").string(),
                        [&app](std::function<void()> fn) { QMetaObject::invokeMethod(&app, std::move(fn), Qt::QueuedConnection); });
  if (auto* loop = QAbstractEventDispatcher::instance()) {
    QObject::connect(loop, &QAbstractEventDispatcher::awake, &app, [&] { watchdog.awake(); }, Qt::DirectConnection);
    QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock, &app, [&] { watchdog.blocking(); },
                     Qt::DirectConnection);
  }
  Carryover::carry_login(xdg::launched_at_login(argc, argv), login.enabled(), defaults, host.bundle,
                         [&] { return login.enable(); });

  // SIGTERM and SIGINT end the app through the same steps as Quit.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signal_pipe) == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
  }
  QSocketNotifier notifier(signal_pipe[0], QSocketNotifier::Read);
  QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] {
    char c;
    ssize_t n = ::read(signal_pipe[0], &c, 1);
    (void)n;
    companion.before_quit();
    QCoreApplication::quit();
  });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&] { companion.before_quit(); });
  return app.exec();
}
