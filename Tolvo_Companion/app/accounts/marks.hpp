#pragma once
// The accounts views' own drawings: the provider's badge and the meter bar.
#include <QWidget>
#include <string>

#include "Tolvo_Companion/core/accounts/card.hpp"

namespace tolvo::companion {

// The provider's badge, a monochrome mark in the secondary text colour, size pixels square.
QWidget* mark_widget(const std::string& provider, const std::string& kind, int size, QWidget* parent);

class AgentMark : public QWidget {
 public:
  AgentMark(const MarkView& m, int size, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  MarkView m_;
  int size_;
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

}  // namespace tolvo::companion
