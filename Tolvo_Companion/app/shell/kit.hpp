#pragma once
// The widget kit every card and sheet builds with: texts in pixel or point sizes and in a
// line's colour role, the plain and text buttons, the spinner and bars, fields, gaps, the
// clickable row, and the parts of a card's body (heading, rows, note, add button).
#include <QBoxLayout>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSize>
#include <QString>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "Tolvo_Companion/core/accounts/card.hpp"

class QDialog;

namespace tolvo::companion::kit {

QString q(std::string_view s);

// Names a widget and hands it back, so that a widget is made, named and placed in one line.
template <class W>
W* named(W* w, const char* name) {
  w->setObjectName(name);
  return w;
}

// The system face (or a serif one) at px pixels: a point is a pixel at scale 1.
QFont face(int px, QFont::Weight weight = QFont::Normal, bool serif = false);
// A widget's text (and a button's) in c.
void paint_text(QWidget* w, QColor c);
// The theme's colour of a role for the application's palette, light or dark.
QColor color(Role r);

// A text of the desk: dim unless ink.
QLabel* text(QWidget* parent, std::string_view s, int px, bool wraps = true, QFont::Weight weight = QFont::Normal,
             bool ink = false);
// A wrapping text in the system font at a size in points.
QLabel* point_text(QWidget* parent, const QString& s, double points, QFont::Weight weight = QFont::Normal);
// A label for a line: its size in pixels (the display runs at scale 1), weight, colour and help.
QLabel* label(const Line& l, QWidget* parent, bool wrap = true);
// A card's title: 28 points, medium, in the serif face.
QLabel* card_title(QWidget* parent, std::string_view title);

// A plain text button in the accent colour, at px pixels.
QPushButton* link_button(QWidget* parent, std::string_view title, int px = 15);
// A flat text button at a size in points that Return never presses.
QPushButton* flat_button(QWidget* parent, const QString& title, int points);
// A button drawn as its title only, in a line's size and colour.
QPushButton* plain_button(const Line& l, QWidget* parent, std::function<void()> action);
// A push button that Return presses only when a sheet names it its default.
QPushButton* button(const QString& title, QWidget* parent, std::function<void()> action, const std::string& help = "");

// A busy bar of the given size, named "spinner".
QProgressBar* spinner(QWidget* parent, QSize size = {16, 16});
// A bar filled to fraction (in thousandths), or a busy one without a fraction.
QProgressBar* progress(QWidget* parent, const char* name, std::optional<double> fraction, int max_width);
// A line field with its name, placeholder and help.
QLineEdit* field(QWidget* parent, const char* name, std::string_view placeholder, std::string_view help);

// A layout of w with no margins and the given spacing.
template <class L>
L* bare(QWidget* w, int spacing) {
  auto* l = new L(w);
  l->setContentsMargins(0, 0, 0, 0);
  l->setSpacing(spacing);
  return l;
}
// A named widget of parent's with a bare layout of its own, top pixels down.
template <class L = QVBoxLayout>
QWidget* box(QWidget* parent, const char* name, int spacing, int top = 0) {
  auto* w = new QWidget(parent);
  w->setObjectName(name);
  bare<L>(w, spacing)->setContentsMargins(0, top, 0, 0);
  return w;
}
// The items side by side; the one at flexible_after takes the free width.
QWidget* row(QWidget* parent, int spacing, std::initializer_list<QWidget*> items, int flexible_after = -1);
// A space of h pixels.
void gap(QBoxLayout* layout, int h);

// Deletes the widgets in box (on the next turn of the loop).
void clear(QWidget* box);
// Removes and deletes every item of a layout.
void clear(QLayout* layout);
// A sheet's name, title and fixed width, and its column with the margins and spacing given.
QVBoxLayout* sheet_body(QDialog* d, const char* name, const QString& title, int width, int margin = 24, int spacing = 14);
// Gives the line field of w named name its focus back, the cursor at its end, after a redraw.
void keep_focus(QWidget* w, const QString& name);
// A sheet of fixed width takes the height its wrapped lines need, once they are laid out.
void fit(QDialog* d);

// A window-modal question whose "Cancel" is the default and the escape; confirm is the acting
// button, named "confirm".
QMessageBox* question(QWidget* parent, std::string_view title, std::string_view message, std::string_view act,
                      bool destructive, QPushButton** confirm);
// A row's mark: a filled circle with a check when allowed, else an outlined one with "!".
QPixmap mark_icon(bool allowed, QColor c, int px = 18);

// A row that takes clicks over its whole rectangle, with a hairline along its top edge.
class ClickRow : public QFrame {
 public:
  ClickRow(QWidget* parent, std::function<void()> action) : QFrame(parent), action_(std::move(action)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent*) override {
    if (action_) action_();
  }
  void paintEvent(QPaintEvent* e) override;

 private:
  std::function<void()> action_;
};

// The parts of a card's body drawn from its lines, into body, top to bottom.
// The title (named "title") 36 pixels down, and the intro 10 below it.
QLabel* heading(QBoxLayout* body, QWidget* parent, const Line& title, const Line& intro);
// The card's note, named "note", 8 pixels below what is above.
QLabel* note(QBoxLayout* body, QWidget* parent, const Line& l);
// The card's add button, 14 pixels below what is above, at the left.
QPushButton* add_button(QBoxLayout* body, QWidget* parent, const Line& l, const char* name, std::function<void()> action);

}  // namespace tolvo::companion::kit
