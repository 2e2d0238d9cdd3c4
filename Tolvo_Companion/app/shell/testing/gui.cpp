#include "Tolvo_Companion/app/shell/testing/gui.hpp"

#include <QApplication>
#include <QPixmap>
#include <QWidget>
#include <cstdlib>

namespace tolvo::companion::gui {

QApplication& app() {
  static int argc = 1;
  static char name[] = "tolvo-companion-test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = new QApplication(argc, argv);  // lives as long as the process
  return *a;
}

std::filesystem::path save(QWidget& w, const std::string& name) {
  const char* dir = std::getenv("TOLVO_SCREENSHOTS");
  if (!dir || !*dir) return {};
  std::filesystem::create_directories(dir);
  auto path = std::filesystem::path(dir) / (name + ".png");
  w.grab().save(QString::fromStdString(path.string()), "PNG");
  return path;
}

}  // namespace tolvo::companion::gui
