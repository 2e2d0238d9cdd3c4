// The first-run consent question, and the companion's own version it reads its default from.
#include "Tolvo_Companion/app/shell/consent_sheet.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <filesystem>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/crash/consent.hpp"
#include "Tolvo_Companion/core/menu/menu.hpp"

namespace tolvo::companion {

namespace privacy_view {

QLabel* text(const QString& t, int points, QWidget* parent, bool dim, int weight) {
  auto* l = kit::point_text(parent, t, points, QFont::Weight(weight));
  if (dim) l->setForegroundRole(QPalette::PlaceholderText);
  return l;
}

}  // namespace privacy_view

using privacy_view::text;

std::string app_version() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  auto info = CompanionVersion::read_info(exe.parent_path().string());
  auto it = info.find("CFBundleShortVersionString");
  return it != info.end() && it->is_string() ? it->get<std::string>() : "";
}

ConsentSheet::ConsentSheet(Defaults& defaults, std::string domain, QWidget* parent, std::string version)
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
  toggle_->setChecked(Consent::load(defaults_, domain_, version).on);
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

void ConsentSheet::closeEvent(QCloseEvent* e) {
  if (e->spontaneous())
    e->ignore();
  else
    QDialog::done(QDialog::Rejected);
}

}  // namespace tolvo::companion
