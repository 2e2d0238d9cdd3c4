// tolvo-companion: the desktop companion of the bridge.
#include <QApplication>
#include <QClipboard>

#include "Tolvo_Companion/app/shell/desk.hpp"
#include "Tolvo_Companion/app/shell/qt_executor.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace {

class NoOpener : public tolvo::companion::Opener {
 public:
  bool open(const std::string&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvo::companion;
  QApplication app(argc, argv);
  app.setApplicationName("Tolvo Companion");
  app.setQuitOnLastWindowClosed(false);
  QtExecutor executor;
  Requests requests(executor);
  Bridge bridge(requests);
  MemoryDefaults defaults;
  NoOpener opener;
  ShellContext ctx{bridge, requests, QGuiApplication::clipboard(), defaults, opener};
  DeskWindow desk(ctx);
  bridge.on_change([&] { desk.update_from_bridge(); });
  desk.show();
  QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app, &QCoreApplication::quit);
  return app.exec();
}
