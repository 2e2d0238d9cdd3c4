#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QToolButton>

#include "Tolvo_Companion/app/accounts/views.hpp"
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

void keep_focus(QWidget* w, const QString& name) {
  if (name.isEmpty()) return;
  if (auto* f = w->findChild<QLineEdit*>(name)) {
    f->setFocus();
    f->setCursorPosition(int(f->text().size()));
  }
}

}  // namespace

QWidget* bedrock_model_field(QWidget* sheet, Accounts& accounts, ModelFieldState& state, std::string& model,
                             std::optional<nlohmann::json> listing, std::string scope, std::function<void()> changed) {
  auto* w = new QWidget(sheet);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto v = model_field(state, listing.has_value(), scope, model);
  auto* line = new QHBoxLayout;
  auto* f = new QLineEdit(q(model), w);
  f->setObjectName("model");
  f->setPlaceholderText("Optional");
  f->setToolTip(
      "A Bedrock model or inference profile ID, such as us.anthropic.claude-sonnet-4-5-20250929-v1:0. Empty uses Claude "
      "Code's own choice.");
  QObject::connect(f, &QLineEdit::textEdited, f, [&model, changed](const QString& t) {
    model = t.toStdString();
    changed();
  });
  line->addWidget(f, 1);
  auto load = [sheet, &accounts, &state, listing, scope, changed] {
    if (!listing) return;
    state.loading = true;
    changed();
    accounts.spawn([](QPointer<QWidget> sheet, Accounts& accounts, ModelFieldState& state, nlohmann::json listing,
                      std::string scope, std::function<void()> changed) -> Task<void> {
      Task<BedrockListing> listing_task = accounts.bedrock_models(std::move(listing));
      BedrockListing got = co_await listing_task;
      if (!sheet) co_return;  // the sheet closed meanwhile
      state.listed = std::move(got.models);
      state.listed_scope = scope;
      state.note = got.note.value_or("");
      state.loading = false;
      changed();
    }(QPointer<QWidget>(sheet), accounts, state, *listing, scope, changed));
  };
  if (v.shown) {
    auto* choose = new QToolButton(w);
    choose->setObjectName("chooseModel");
    choose->setText("Choose");
    choose->setToolTip("The Claude models Amazon Bedrock lists for this account in its region.");
    choose->setPopupMode(QToolButton::InstantPopup);
    auto* menu = new QMenu(choose);
    menu->addAction("Claude Code's default", w, [&model, changed] {
      model.clear();
      changed();
    });
    menu->addSeparator();
    for (const auto& m : state.listed)
      menu->addAction(q(m.label()), w, [&model, changed, id = m.id] {
        model = id;
        changed();
      });
    menu->addSeparator();
    menu->addAction("List again", w, load);
    choose->setMenu(menu);
    line->addWidget(choose);
  } else {
    auto* list = new QPushButton(q(v.button.text), w);
    list->setObjectName("listModels");
    list->setToolTip(q(v.button.help));
    list->setEnabled(v.button_enabled);
    QObject::connect(list, &QPushButton::clicked, w, load);
    line->addWidget(list);
  }
  col->addLayout(line);
  if (v.chosen) col->addWidget(label(*v.chosen, w));
  if (v.note) col->addWidget(label(*v.note, w));
  return w;
}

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
