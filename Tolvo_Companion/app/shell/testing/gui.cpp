#include "Tolvo_Companion/app/shell/testing/gui.hpp"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QSet>
#include <QTest>
#include <QWidget>
#include <algorithm>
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

std::string shot(QWidget& w, const std::string& name, int width) {
  // Widgets added to a shown window show on a later turn of the event loop.
  // A label hidden on purpose (or inside a part hidden so) is not waited for.
  auto meant = [&](QWidget* l) {
    for (QWidget* p = l; p && p != &w; p = p->parentWidget())
      if (p->isHidden() && p->testAttribute(Qt::WA_WState_ExplicitShowHide)) return false;
    return true;
  };
  bool shown = QTest::qWaitFor([&] {
    auto labels = w.findChildren<QLabel*>();
    return !labels.isEmpty() &&
           std::all_of(labels.begin(), labels.end(), [&](QLabel* l) { return !meant(l) || l->isVisible(); });
  }, 5000);
  if (!shown) return name + ": its labels did not show";
  auto path = save(w, name);
  QImage img = path.empty() ? w.grab().toImage() : QImage(QString::fromStdString(path.string()));
  if (img.isNull()) return name + ": no picture";
  if (img.width() != width) return name + ": " + std::to_string(img.width()) + " pixels wide, not " + std::to_string(width);
  QSet<QRgb> colours;
  for (int y = 0; y < img.height() && colours.size() < 3; y += 7)
    for (int x = 0; x < img.width() && colours.size() < 3; x += 7) colours.insert(img.pixel(x, y));
  if (colours.size() < 3) return name + " looks blank";
  return "";
}

}  // namespace tolvo::companion::gui
