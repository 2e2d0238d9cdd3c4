#include "Tolvo_Companion/app/accounts/account_key_sheet.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {

QLineEdit* secret_field(QWidget* parent, const char* name, const QString& prompt, const QString& help, std::string& into,
                        std::function<void()> edited) {
  auto* f = new QLineEdit(q(into), parent);
  f->setObjectName(name);
  f->setEchoMode(QLineEdit::Password);
  f->setPlaceholderText(prompt);
  f->setToolTip(help);
  QObject::connect(f, &QLineEdit::textEdited, f, [&into, edited = std::move(edited)](const QString& t) {
    into = t.toStdString();
    edited();
  });
  return f;
}

}  // namespace

AccountKeySheet::AccountKeySheet(CompanionAccount account, std::function<void(std::optional<nlohmann::json>)> done,
                                 QWidget* parent)
    : QDialog(parent), account_(std::move(account)), done_(std::move(done)) {
  setObjectName("keySheet");
  setFixedWidth(KeySheetView::kWidth);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  body_->setSpacing(14);
  QObject::connect(this, &QDialog::rejected, this, [this] { finish(false); });
  rebuild();
}

void AccountKeySheet::rebuild() {
  QString focused = focusWidget() ? focusWidget()->objectName() : QString();
  kit::clear(body_);
  auto v = key_sheet(account_);
  setWindowTitle(q(v.title.text));
  body_->addWidget(label(v.title, this));
  body_->addWidget(label(v.explanation, this));
  auto redraw = [this] { rebuild(); };
  if (v.access_keys) {
    body_->addWidget(secret_field(this, "accessKeyId", "Access key ID",
                                  "Starts with AKIA for long-term keys or ASIA for temporary ones.", access_key_id_, redraw));
    body_->addWidget(secret_field(this, "secretAccessKey", "Secret access key", "", secret_access_key_, redraw));
    auto* token = secret_field(this, "sessionToken", "Only for temporary keys", "Only temporary keys have one.",
                               session_token_, redraw);
    QObject::connect(token, &QLineEdit::returnPressed, this, [this] { finish(true); });
    body_->addWidget(token);
  } else {
    auto* key = secret_field(this, "key", q(v.key_label), "", key_, redraw);
    QObject::connect(key, &QLineEdit::returnPressed, this, [this] { finish(true); });
    body_->addWidget(key);
  }
  auto* buttons = new QHBoxLayout;
  auto* cancel = new QPushButton("Cancel", this);
  QObject::connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  auto* save = new QPushButton("Save", this);
  save->setObjectName("save");
  save->setDefault(true);
  save->setEnabled(key_fields(account_, key_, access_key_id_, secret_access_key_, session_token_).has_value());
  QObject::connect(save, &QPushButton::clicked, this, [this] { finish(true); });
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  buttons->addWidget(save);
  body_->addLayout(buttons);
  keep_focus(this, focused);
}

void AccountKeySheet::finish(bool save) {
  auto fields = save ? key_fields(account_, key_, access_key_id_, secret_access_key_, session_token_) : std::nullopt;
  if (save && !fields) return;
  // The typed secrets leave the sheet before anyone hears of them.
  key_.clear();
  access_key_id_.clear();
  secret_access_key_.clear();
  session_token_.clear();
  auto done = std::exchange(done_, {});
  if (done) done(std::move(fields));
  if (save) accept();
}

}  // namespace tolvo::companion
