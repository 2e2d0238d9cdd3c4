#include "Tolvo_Companion/app/privacy/privacy.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/menu/menu.hpp"

namespace tolvo::companion {

using privacy_view::text;

PrivacySection::PrivacySection(Defaults& defaults, std::string domain, QWidget* parent)
    : QWidget(parent), defaults_(defaults), domain_(std::move(domain)) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 22, 0, 0);
  col->setSpacing(6);
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  row->addWidget(text(privacy_words::kCardTitle, 17, this, false, QFont::DemiBold));
  row->addStretch(1);
  toggle_ = new QCheckBox(this);
  toggle_->setToolTip(privacy_words::kToggle);
  toggle_->setAccessibleName(privacy_words::kToggle);
  row->addWidget(toggle_);
  col->addLayout(row);
  col->addWidget(text(QString::fromStdString(privacy_words::caption()), 14, this, true));
  refresh();
  connect(toggle_, &QCheckBox::clicked, this, [this](bool on) { Consent::answer(on, defaults_, domain_); });
  // Answers given anywhere show here; the notice may come from another thread.
  QPointer<PrivacySection> self(this);
  token_ = consent_notice::observe([self] {
    QTimer::singleShot(0, qApp, [self] {
      if (self) self->refresh();
    });
  });
}

PrivacySection::~PrivacySection() { consent_notice::forget(token_); }

void PrivacySection::refresh() {
  QSignalBlocker block(toggle_);
  toggle_->setChecked(Consent::load(defaults_, domain_, app_version()).allows());
}

namespace {
const bool registered = register_card({90, "Privacy", [](ShellContext& ctx, QWidget* parent) -> QWidget* {
                                         return new PrivacySection(ctx.defaults, "com.plennivox.tolvo.companion", parent);
                                       }});
}  // namespace

}  // namespace tolvo::companion
