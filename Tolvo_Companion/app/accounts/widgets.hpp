#pragma once
// Small pieces the accounts views share: a line of text in its colour role and size, a row that
// takes clicks over its whole rectangle, and the meter bar.
#include <functional>

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QPushButton>

#include "Tolvo_Companion/core/accounts/card.hpp"

namespace tolvo::companion::view {

QColor color(Role r);
QString qs(const std::string& s);
// A label for a line: its size in pixels (the display runs at scale 1), weight, colour and help.
QLabel* label(const Line& l, QWidget* parent, bool wrap = true);
// A button drawn as its title only, in a line's size and colour.
QPushButton* plain_button(const Line& l, QWidget* parent, std::function<void()> action);
// Removes and deletes every item of a layout.
void clear(QLayout* layout);
// A space of h pixels.
void gap(QBoxLayout* layout, int h);
// The provider's badge, a monochrome mark in the secondary text colour, size pixels square.
QWidget* mark(const std::string& provider, const std::string& kind, int size, QWidget* parent);

class AgentMark : public QWidget {
 public:
  AgentMark(const MarkView& m, int size, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  MarkView m_;
  int size_;
};

class ClickRow : public QFrame {
 public:
  ClickRow(QWidget* parent, std::function<void()> action) : QFrame(parent), action_(std::move(action)) {
    setCursor(Qt::PointingHandCursor);
  }

 protected:
  void mouseReleaseEvent(QMouseEvent*) override {
    if (action_) action_();
  }
  // A hairline along the top edge.
  void paintEvent(QPaintEvent* e) override;

 private:
  std::function<void()> action_;
};

class MeterBar : public QWidget {
 public:
  MeterBar(const MeterBarView& v, QWidget* parent);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  MeterBarView v_;
};

}  // namespace tolvo::companion::view
