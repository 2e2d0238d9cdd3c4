#pragma once
// The appearance card: the colour scheme and a tile per theme, each previewing its own light
// and dark tones whatever is in use, with Light and Dark buttons for one mode alone.
#include <QGridLayout>
#include <QPushButton>
#include <QWidget>
#include <vector>

#include "Tolvo_Companion/core/desk/appearance.hpp"

namespace tolvo::companion {

class ThemeTileView : public QWidget {
 public:
  ThemeTileView(QWidget* parent, ThemeStore& store, const ThemePalette& palette);
  void refresh();
  desk::ThemeTile tile() const { return desk::ThemeTile::of(palette_, store_.choice()); }
  QPushButton* light() const { return light_; }
  QPushButton* dark() const { return dark_; }
  QRect preview() const { return {0, 0, width(), 84}; }
  void use_both() { store_.set_choice(ThemeChoice::both(palette_.id)); }
  void use_light() { store_.set_choice(store_.choice().with_light(palette_.id)); }
  void use_dark() { store_.set_choice(store_.choice().with_dark(palette_.id)); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  ThemeStore& store_;
  const ThemePalette& palette_;
  QPushButton *light_, *dark_;
};

class AppearanceCard : public QWidget {
 public:
  AppearanceCard(QWidget* parent, ThemeStore& store);
  // Shows the store's settings again (the desk calls it after each change).
  void refresh();
  const std::vector<ThemeTileView*>& tiles() const { return tiles_; }
  QPushButton* scheme(Appearance a) const { return schemes_[size_t(a)]; }
  int columns() const { return columns_; }

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void lay_out();
  ThemeStore& store_;
  std::vector<ThemeTileView*> tiles_;
  std::array<QPushButton*, 3> schemes_{};
  QGridLayout* grid_;
  int columns_ = 0;
};

}  // namespace tolvo::companion
