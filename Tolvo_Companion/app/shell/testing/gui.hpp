#pragma once
// For GUI tests (the GUI option of tolvo_test): one QApplication for the whole binary, and
// screenshots saved as PNGs into the test's folder (TOLVO_SCREENSHOTS).
#include <filesystem>
#include <string>

class QApplication;
class QWidget;

namespace tolvo::companion::gui {

QApplication& app();
// Saves w as <TOLVO_SCREENSHOTS>/<name>.png; the path, empty when the folder is not set.
std::filesystem::path save(QWidget& w, const std::string& name);
// Saves w once every label in it shows; "" when the picture is width pixels wide and not blank,
// else what is wrong.
std::string shot(QWidget& w, const std::string& name, int width);

}  // namespace tolvo::companion::gui
