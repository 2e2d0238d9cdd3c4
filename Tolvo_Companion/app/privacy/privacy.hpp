#pragma once
// The privacy card among the desk window's cards.
#include <QCheckBox>
#include <QWidget>
#include <string>

#include "Tolvo_Companion/app/shell/consent_sheet.hpp"
#include "Tolvo_Companion/core/system/system.hpp"

namespace tolvo::companion {

// The privacy card: its switch shows whether sharing is on and answered, and answers when
// flipped; it follows every answer given elsewhere.
class PrivacySection : public QWidget {
 public:
  PrivacySection(Defaults& defaults, std::string domain, QWidget* parent);
  ~PrivacySection() override;
  QCheckBox* toggle() const { return toggle_; }
  void refresh();

 private:
  Defaults& defaults_;
  std::string domain_;
  QCheckBox* toggle_;
  int token_ = 0;
};

}  // namespace tolvo::companion
