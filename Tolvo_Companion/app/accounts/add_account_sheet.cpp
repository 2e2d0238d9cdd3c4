#include "Tolvo_Companion/app/accounts/add_account_sheet.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "Tolvo_Companion/app/accounts/model_field.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {

QLineEdit* field(QWidget* parent, const std::string& text, const char* name, bool secret, const std::string& prompt,
                 const std::string& help, std::function<void(std::string)> edited) {
  auto* f = kit::field(parent, name, prompt, help);
  f->setText(q(text));
  if (secret) f->setEchoMode(QLineEdit::Password);
  QObject::connect(f, &QLineEdit::textEdited, f, [edited = std::move(edited)](const QString& t) { edited(t.toStdString()); });
  return f;
}

void row(QBoxLayout* col, QWidget* parent, const char* name, QWidget* control) {
  auto* h = new QHBoxLayout;
  auto* l = new QLabel(name, parent);
  l->setFixedWidth(130);
  h->addWidget(l);
  h->addWidget(control, 1);
  col->addLayout(h);
}

}  // namespace

AddAccountSheet::AddAccountSheet(Accounts& model, std::optional<AccountProvider> preset, QWidget* parent)
    : QDialog(parent), model_(model) {
  setObjectName("addSheet");
  setWindowTitle("Add an account");
  setFixedWidth(AddSheetView::kWidth);
  form_ = preset ? AccountForm::adopting(*preset, model.state().found) : AccountForm{};
  form_.settle(model.state().found);
  form_.settle_profile(model.state().aws_profiles);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  body_->setSpacing(14);
  rebuild();
}

void AddAccountSheet::rebuild() {
  // Typing must not lose its field: only a change of choices or of the model redraws.
  QString focused = focusWidget() ? focusWidget()->objectName() : QString();
  kit::clear(body_);
  const auto& s = model_.state();
  if (added_) {
    auto o = offer(*added_);
    body_->addWidget(label(o.title, this));
    body_->addWidget(label(o.text, this));
    auto* buttons = new QHBoxLayout;
    auto* later = new QPushButton("Later", this);
    later->setToolTip("Sign in later from the account's Sign in.");
    QObject::connect(later, &QPushButton::clicked, this, [this] { accept(); });
    auto* now = new QPushButton("Sign in now", this);
    now->setObjectName("signInNow");
    now->setDefault(true);
    QObject::connect(now, &QPushButton::clicked, this, [this] {
      auto account = *added_;
      accept();
      model_.spawn(model_.sign_in(account));
    });
    buttons->addWidget(later);
    buttons->addStretch(1);
    buttons->addWidget(now);
    body_->addLayout(buttons);
    return;
  }
  auto v = add_sheet(form_, s, model_.user_home());
  body_->addWidget(label({"Add an account", Role::ink, 24}, this));
  auto* form = new QVBoxLayout;
  form->setSpacing(8);
  auto* provider = new QComboBox(this);
  provider->setObjectName("provider");
  provider->setToolTip("The agent this account is for.");
  for (auto p : AccountProvider::all_cases()) provider->addItem(q(std::string(p.name())));
  provider->setCurrentIndex(int(form_.provider.value));
  QObject::connect(provider, &QComboBox::activated, this, [this](int i) {
    form_.provider = AccountProvider::all_cases()[size_t(i)];
    form_.clear_secrets();
    form_.settle(model_.state().found);
    rebuild();
  });
  row(form, this, "Provider", provider);
  auto* ways = new QVBoxLayout;
  auto* group = new QButtonGroup(this);
  for (auto w : v.ways) {
    auto* b = new QRadioButton(q(std::string(w.label())), this);
    b->setObjectName(q("way:" + std::string(w.id())));
    b->setChecked(w == form_.way);
    group->addButton(b);
    QObject::connect(b, &QRadioButton::clicked, this, [this, w] {
      form_.way = w;
      form_.clear_secrets();
      rebuild();
    });
    ways->addWidget(b);
  }
  auto* ways_box = new QWidget(this);
  ways_box->setLayout(ways);
  row(form, this, "Sign in", ways_box);
  if (!v.logins.empty()) {
    auto* logins = new QVBoxLayout;
    auto* lg = new QButtonGroup(this);
    for (const auto& [id, words] : v.logins) {
      auto* b = new QRadioButton(q(words), this);
      b->setChecked(id == form_.found_id);
      b->setToolTip("The logins on this Mac that no account uses yet.");
      lg->addButton(b);
      QObject::connect(b, &QRadioButton::clicked, this, [this, id] {
        form_.found_id = id;
        rebuild();
      });
      logins->addWidget(b);
    }
    auto* box = new QWidget(this);
    box->setLayout(logins);
    row(form, this, "Login", box);
  }
  if (v.no_login) form->addWidget(label(*v.no_login, this));
  auto edited = [this](std::string AccountForm::*f) {
    return [this, f](std::string t) {
      form_.*f = std::move(t);
      rebuild();
    };
  };
  if (v.key_field)
    row(form, this, "API key",
        field(this, form_.key, "key", true, "", "Kept in this Mac's Keychain. It is never shown again.", edited(&AccountForm::key)));
  if (v.bedrock) {
    row(form, this, "Region",
        field(this, form_.region, "region", false, "us-east-1",
              "The AWS Region that runs Claude for this account, such as us-east-1, eu-west-3 or ap-southeast-2. Claude "
              "must be enabled there in your AWS account.",
              edited(&AccountForm::region)));
    auto* auth = new QComboBox(this);
    auth->setObjectName("auth");
    auth->setToolTip("A Bedrock API key, an access key pair, or a profile in this Mac's AWS settings.");
    for (auto a : BedrockAuth::all_cases()) auth->addItem(q(std::string(a.label())));
    auth->setCurrentIndex(int(form_.bedrock_auth.value));
    QObject::connect(auth, &QComboBox::activated, this, [this](int i) {
      form_.bedrock_auth = BedrockAuth::all_cases()[size_t(i)];
      form_.clear_secrets();
      form_.settle_profile(model_.state().aws_profiles);
      rebuild();
    });
    row(form, this, "Signs in with", auth);
    switch (form_.bedrock_auth.value) {
      case BedrockAuth::apikey:
        row(form, this, "Bedrock API key",
            field(this, form_.key, "bedrockKey", true, "",
                  "A Bedrock API key from the AWS console. Kept in this Mac's Keychain. It is never shown again.",
                  edited(&AccountForm::key)));
        break;
      case BedrockAuth::keys:
        row(form, this, "Access key ID",
            field(this, form_.access_key_id, "accessKeyId", true, "",
                  "Starts with AKIA for long-term keys or ASIA for temporary ones. Kept in this Mac's Keychain.",
                  edited(&AccountForm::access_key_id)));
        row(form, this, "Secret access key",
            field(this, form_.secret_access_key, "secretAccessKey", true, "",
                  "Kept in this Mac's Keychain. It is never shown again.", edited(&AccountForm::secret_access_key)));
        row(form, this, "Session token",
            field(this, form_.session_token, "sessionToken", true, "Only for temporary keys",
                  "Only temporary keys have one. Kept in this Mac's Keychain with them.", edited(&AccountForm::session_token)));
        break;
      case BedrockAuth::profile:
        if (v.profile_picker) {
          auto* profile = new QComboBox(this);
          profile->setToolTip("A profile in this Mac's AWS settings. Its credentials stay there; threads use it by name.");
          for (const auto& p : s.aws_profiles) profile->addItem(q(p));
          profile->setCurrentText(q(form_.profile));
          QObject::connect(profile, &QComboBox::textActivated, this, [this](const QString& t) {
            form_.profile = t.toStdString();
            rebuild();
          });
          row(form, this, "Profile", profile);
        }
        if (v.no_profile) form->addWidget(label(*v.no_profile, this));
        break;
    }
    auto secret = form_.bedrock_secret();
    std::string scope = form_.region + "|" + std::string(form_.bedrock_auth.id()) + "|" + form_.profile;
    row(form, this, "Model ID",
        bedrock_model_field(this, model_, models_, form_.model,
                            BedrockFields::list_body(form_.region, form_.bedrock_auth, form_.profile, secret), scope,
                            [this] { rebuild(); }));
  }
  row(form, this, "Label",
      field(this, form_.label, "label", false, "Such as Personal or Work",
            "Your own words, 1 to " + std::to_string(AccountLabel::kMost) + " characters. Your iPhone shows it.",
            edited(&AccountForm::label)));
  body_->addLayout(form);
  for (const auto* l : {&v.cursor, &v.label_warning, &v.bedrock_problem, &v.note})
    if (*l) body_->addWidget(label(**l, this));
  body_->insertWidget(body_->count() - (v.label_warning ? 1 : 0) - (v.bedrock_problem ? 1 : 0) - (v.note ? 1 : 0),
                      label(v.explanation, this));
  auto* buttons = new QHBoxLayout;
  auto* close = new QPushButton("Close", this);
  QObject::connect(close, &QPushButton::clicked, this, [this] {
    form_.clear_secrets();
    reject();
  });
  buttons->addWidget(close);
  buttons->addStretch(1);
  if (v.spinning) buttons->addWidget(label({"\u2026", Role::dim, 13}, this));
  auto* add_button = new QPushButton("Add", this);
  add_button->setObjectName("addButton");
  add_button->setDefault(true);
  add_button->setEnabled(v.add_enabled);
  add_button->setToolTip("Adds the account to this Mac. Your iPhone lists it.");
  QObject::connect(add_button, &QPushButton::clicked, this, [this] { add(); });
  buttons->addWidget(add_button);
  body_->addLayout(buttons);
  keep_focus(this, focused);
}

void AddAccountSheet::add() {
  auto draft = form_.draft(model_.state().found, model_.state().aws_profiles);
  if (!draft) return;
  std::string key = form_.key;
  nlohmann::json secret = form_.way.value == AccountForm::Way::bedrock ? form_.bedrock_secret().value_or(nlohmann::json::object())
                                                                       : nlohmann::json::object();
  const AccountForm before = form_;
  form_.clear_secrets();
  model_.spawn([](AddAccountSheet* sheet, Accounts& model, nlohmann::json draft, std::string key, nlohmann::json secret,
                  AccountForm before) -> Task<void> {
    Task<std::optional<CompanionAccount>> adding = model.add(std::move(draft), std::move(key), std::move(secret));
    std::optional<CompanionAccount> made = co_await adding;
    if (!made) co_return;
    if (offers_sign_in(before, model.state().found, *made)) {
      sheet->added_ = *made;
      sheet->rebuild();
    } else {
      sheet->accept();
    }
  }(this, model_, *draft, key, secret, before));
}

}  // namespace tolvo::companion
