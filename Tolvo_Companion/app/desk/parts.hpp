#pragma once
// Small pieces the desk's views share: texts in pixel sizes, plain text buttons and rows.
#include <QFont>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QString>
#include <initializer_list>
#include <string_view>

namespace tolvo::companion::deskui {

QString q(std::string_view s);
// The system face (or a serif one) at px pixels: a point is a pixel at scale 1.
QFont face(int px, QFont::Weight weight = QFont::Normal, bool serif = false);
void paint_text(QWidget* w, QColor c);
// A text of the desk: dim unless ink.
QLabel* text(QWidget* parent, std::string_view s, int px, bool wraps = true, QFont::Weight weight = QFont::Normal,
             bool ink = false);
// A card's title: 28 points, medium, in the serif face.
QLabel* card_title(QWidget* parent, std::string_view title);
// A plain text button in the accent colour.
QPushButton* link_button(QWidget* parent, std::string_view title, int px = 15);
// The items side by side; the one at flexible_after takes the free width.
QWidget* row(QWidget* parent, int spacing, std::initializer_list<QWidget*> items, int flexible_after = -1);
// A window-modal question whose "Cancel" is the default and the escape; confirm is the acting
// button, named "confirm".
QMessageBox* question(QWidget* parent, std::string_view title, std::string_view message, std::string_view act,
                      bool destructive, QPushButton** confirm);
// A row's mark: a filled circle with a check when allowed, else an outlined one with "!".
QPixmap mark_icon(bool allowed, QColor c, int px = 18);
// Deletes the widgets in box (on the next turn of the loop).
void clear(QWidget* box);

}  // namespace tolvo::companion::deskui
