#include "Tolvo_Companion/app/accounts/bedrock_settings_sheet.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include "Tolvo_Companion/app/accounts/model_field.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;

BedrockSettingsSheet::BedrockSettingsSheet(Accounts& model, CompanionAccount account, QWidget* parent)
    : QDialog(parent), model_(model), account_(std::move(account)) {
  setObjectName("bedrockSheet");
  setFixedWidth(BedrockSheetView::kWidth);
  if (account_.bedrock) {
    region_ = account_.bedrock->region;
    model_id_ = account_.bedrock->model;
  }
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  body_->setSpacing(14);
  rebuild();
}

void BedrockSettingsSheet::rebuild() {
  QString focused = focusWidget() ? focusWidget()->objectName() : QString();
  kit::clear(body_);
  auto v = bedrock_sheet(account_, region_, model_id_, note_, model_.state().busy);
  setWindowTitle(q(v.title.text));
  body_->addWidget(label(v.title, this));
  body_->addWidget(label(v.explanation, this));
  auto* region = new QLineEdit(q(region_), this);
  region->setObjectName("region");
  region->setPlaceholderText("us-east-1");
  region->setToolTip("The AWS Region that runs Claude for this account. Claude must be enabled there in your AWS account.");
  QObject::connect(region, &QLineEdit::textEdited, this, [this](const QString& t) {
    region_ = t.toStdString();
    rebuild();
  });
  body_->addWidget(region);
  body_->addWidget(bedrock_model_field(this, model_, models_, model_id_, BedrockFields::list_body(account_.id, region_),
                                       bedrock_scope(region_), [this] { rebuild(); }));
  if (v.check) body_->addWidget(label(*v.check, this));
  if (v.note) body_->addWidget(label(*v.note, this));
  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton("Cancel", this);
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  if (v.spinning) buttons->addWidget(label({"\u2026", Role::dim, 13}, this));
  auto* save = new QPushButton("Save", this);
  save->setObjectName("save");
  save->setDefault(true);
  save->setToolTip("Saves the region and model. Your iPhone lists the new region's models.");
  save->setEnabled(v.save_enabled);
  QObject::connect(save, &QPushButton::clicked, this, [this] {
    auto fields = BedrockFields::settings(region_, model_id_);
    if (!fields) return;
    model_.spawn([](QPointer<BedrockSettingsSheet> sheet, Accounts& model, CompanionAccount a, nlohmann::json fields) -> Task<void> {
      Task<std::optional<std::string>> saving = model.save_bedrock(std::move(a), std::move(fields));
      std::optional<std::string> failure = co_await saving;
      if (!sheet) co_return;
      if (failure) {
        sheet->note_ = *failure;
        sheet->rebuild();
      } else {
        sheet->accept();
      }
    }(QPointer<BedrockSettingsSheet>(this), model_, account_, *fields));
  });
  buttons->addWidget(save);
  body_->addLayout(buttons);
  keep_focus(this, focused);
}


}  // namespace tolvo::companion
