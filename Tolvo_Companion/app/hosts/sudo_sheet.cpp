#include "Tolvo_Companion/app/hosts/sudo_sheet.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;

SudoSheetView::SudoSheetView(CompanionHost host, SudoPurpose purpose, std::function<void(std::optional<std::string>)> done,
                             QWidget* parent)
    : QDialog(parent), sheet_{std::move(host), std::move(purpose), "", std::move(done)} {
  auto* col = sheet_body(this, "sudoSheet", q(sheet_.title()), kSudoSheetWidth);
  auto* title = label(Line{sheet_.title(), Role::ink, 20, false}, this);
  title->setObjectName("sudoTitle");
  col->addWidget(title);
  auto* why = label(Line{sheet_.why(), Role::dim, 13}, this);
  why->setObjectName("sudoWhy");
  col->addWidget(why);
  field_ = new QLineEdit(this);
  field_->setObjectName("sudoPassword");
  field_->setEchoMode(QLineEdit::Password);
  field_->setPlaceholderText("Password");
  col->addWidget(field_);
  auto* row = new QHBoxLayout;
  row->addWidget(button("Cancel", this, [this] { reject(); }));
  row->addStretch(1);
  confirm_ = button(q(std::string(sheet_.purpose.button())), this, [this] {
    sheet_.password = field_->text().toStdString();
    field_->clear();
    sheet_.send();
  });
  confirm_->setObjectName("sudoConfirm");
  confirm_->setDefault(true);
  confirm_->setEnabled(false);
  row->addWidget(confirm_);
  col->addLayout(row);
  QObject::connect(field_, &QLineEdit::textChanged, this, [this](const QString& t) { confirm_->setEnabled(!t.isEmpty()); });
  QObject::connect(field_, &QLineEdit::returnPressed, this, [this] {
    if (!field_->text().isEmpty()) confirm_->click();
  });
}

void SudoSheetView::reject() {
  field_->clear();
  sheet_.cancel();
}

}  // namespace tolvo::companion
