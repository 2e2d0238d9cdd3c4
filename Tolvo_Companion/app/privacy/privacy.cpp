#include "Tolvo_Companion/app/privacy/privacy.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <filesystem>

#include "Tolvo_Companion/app/shell/cards.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/menu/menu.hpp"

namespace tolvo::companion {

namespace {

QLabel* text(const QString& t, int points, QWidget* parent, bool dim = false, int weight = QFont::Normal) {
  auto* l = new QLabel(t, parent);
  l->setWordWrap(true);
  QFont f = l->font();
  f.setPointSize(points);
  f.setWeight(QFont::Weight(weight));
  l->setFont(f);
  if (dim) l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

}  // namespace

std::string app_version() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto info = CompanionVersion::read_info(exe.parent_path().string());
  auto it = info.find("CFBundleShortVersionString");
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

ConsentSheet::ConsentSheet(Defaults& defaults, std::string domain, QWidget* parent)
    : QDialog(parent, Qt::Sheet | Qt::CustomizeWindowHint | Qt::WindowTitleHint), defaults_(defaults),
      domain_(std::move(domain)) {
  setWindowModality(Qt::WindowModal);
  setWindowTitle(privacy_words::kSheetTitle);
  setAutoFillBackground(true);
  setBackgroundRole(QPalette::Base);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(28, 28, 28, 28);
  col->setSpacing(14);
  auto* title = text(privacy_words::kSheetTitle, 28, this, false, QFont::Medium);
  QFont tf = title->font();
  tf.setFamily("serif");
  title->setFont(tf);
  col->addWidget(title);
  col->addWidget(text(privacy_words::kSheetLead, 15, this));
  for (const char* line : privacy_words::kLines) col->addWidget(text(line, 13, this, true));
  // The switch's title wraps beside it; the switch carries it as its accessible name.
  auto* switch_row = new QHBoxLayout;
  toggle_ = new QCheckBox(this);
  toggle_->setAccessibleName(privacy_words::kToggle);
  toggle_->setChecked(Consent::load(defaults_, domain_, app_version()).on);
  switch_row->addWidget(toggle_, 0, Qt::AlignTop);
  switch_row->addWidget(text(privacy_words::kToggle, 15, this, false, QFont::DemiBold), 1);
  col->addSpacing(4);
  col->addLayout(switch_row);
  auto* row = new QHBoxLayout;
  row->addWidget(text(privacy_words::kSheetFoot, 12, this, true));
  row->addStretch(1);
  continue_ = new QPushButton(privacy_words::kContinue, this);
  continue_->setDefault(true);
  continue_->setAutoDefault(true);
  row->addWidget(continue_);
  col->addLayout(row);
  setFixedWidth(520);
  setFixedHeight(col->heightForWidth(520));  // wrapped texts are never cut short
  connect(continue_, &QPushButton::clicked, this, [this] {
    Consent::answer(toggle_->isChecked(), defaults_, domain_);
    accept();
  });
}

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
