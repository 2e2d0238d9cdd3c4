#include <QButtonGroup>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/remotes/views.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

using namespace kit;
namespace T = RemoteTexts;

namespace {
std::string s(const QString& t) { return t.toStdString(); }
}  // namespace

AddRemoteSheet::AddRemoteSheet(Remotes& remotes, QWidget* parent) : QDialog(parent), add_(remotes) {
  auto* col = sheet_body(this, "add_remote", q(T::sheet_title), kWidth);
  setWindowModality(Qt::WindowModal);
  auto* title = text(this, T::sheet_title, 24, false, QFont::Medium, true);
  title->setFont(face(24, QFont::Medium, true));
  title->setObjectName("title");
  col->addWidget(title);

  form_ = new QFormLayout;
  auto* segments = new QWidget(this);
  segments->setObjectName("protocol");
  segments->setToolTip(q(T::protocol_help));
  auto* sh = new QHBoxLayout(segments);
  sh->setContentsMargins(0, 0, 0, 0);
  sh->setSpacing(0);
  proto_ = new QButtonGroup(this);
  proto_->setExclusive(true);
  for (auto [title, word] : {std::pair{"VNC", "vnc"}, std::pair{"RDP", "rdp"}}) {
    auto* b = new QPushButton(title, segments);
    b->setObjectName(QString("protocol:") + word);
    b->setCheckable(true);
    b->setAutoDefault(false);
    b->setChecked(add_.form().proto == word);
    proto_->addButton(b);
    sh->addWidget(b);
  }
  sh->addStretch(1);
  name_ = field(this, "name", T::name_placeholder, T::name_help);
  host_ = field(this, "host", T::host_placeholder, T::host_help);
  port_ = field(this, "port", "", "");
  user_ = field(this, "user", "", T::user_help);
  domain_ = field(this, "domain", T::domain_placeholder, T::domain_help);
  password_ = field(this, "password", "", T::password_help);
  password_->setEchoMode(QLineEdit::Password);
  form_->addRow("Protocol", segments);
  form_->addRow("Name", name_);
  form_->addRow("Host", host_);
  form_->addRow("Port", port_);
  form_->addRow("User", user_);
  form_->addRow("Domain", domain_);
  form_->addRow("Password", password_);
  col->addLayout(form_);

  proto_note_ = text(this, "", 13);
  proto_note_->setObjectName("protocol_note");
  paint_text(proto_note_, desk_colour(Role::dim, this));
  col->addWidget(proto_note_);
  result_ = box(this, "result", 6);
  col->addWidget(result_);
  note_ = text(this, "", 13);
  note_->setObjectName("note");
  col->addWidget(note_);

  auto* close = new QPushButton("Close", this);
  close->setObjectName("close");
  close->setAutoDefault(false);
  spinner_ = spinner(this, {40, 8});
  test_ = new QPushButton("Test", this);
  test_->setObjectName("test");
  test_->setAutoDefault(false);
  test_->setToolTip(q(T::test_help));
  add_button_ = new QPushButton("Add", this);
  add_button_->setObjectName("add");
  add_button_->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(close);
  buttons->addStretch(1);
  buttons->addWidget(spinner_);
  buttons->addWidget(test_);
  buttons->addWidget(add_button_);
  col->addLayout(buttons);

  auto edited = [this](QLineEdit* e, void (AddRemote::*set)(std::string)) {
    connect(e, &QLineEdit::textEdited, this, [this, set](const QString& t) {
      (add_.*set)(s(t));
      rebuild();
    });
  };
  edited(name_, &AddRemote::set_name);
  edited(host_, &AddRemote::set_host);
  edited(port_, &AddRemote::set_port);
  edited(user_, &AddRemote::set_user);
  edited(domain_, &AddRemote::set_domain);
  edited(password_, &AddRemote::set_password);
  connect(proto_, &QButtonGroup::buttonClicked, this, [this](QAbstractButton* b) {
    add_.set_proto(s(b->objectName().section(':', 1)));
    rebuild();
  });
  connect(close, &QPushButton::clicked, this, &AddRemoteSheet::reject);
  connect(test_, &QPushButton::clicked, this, [this] { add_.test(); });
  connect(add_button_, &QPushButton::clicked, this, [this] {
    add_.add([this] {
      password_->clear();
      accept();
    });
  });
  add_.shown();
  rebuild();
}

void AddRemoteSheet::reject() {
  add_.close([this] {
    password_->clear();
    QDialog::reject();
  });
}

void AddRemoteSheet::rebuild() {
  const AddRemoteView v = add_.view();
  form_->setRowVisible(user_, v.rdp);
  form_->setRowVisible(domain_, v.rdp);
  port_->setPlaceholderText(q(v.port_placeholder));
  port_->setToolTip(q(v.port_help));
  password_->setPlaceholderText(q(v.password_placeholder));
  proto_note_->setText(q(v.protocol_note));

  clear(result_);
  auto* rv = result_->layout();
  using R = AddRemoteView::Result;
  result_->setVisible(v.result != R::none);
  if (v.result == R::certificate) {
    auto* check = text(result_, T::check_title, 14, false, QFont::DemiBold, true);
    check->setObjectName("check");
    rv->addWidget(check);
    auto* fp = text(result_, v.fingerprint, 12, true, QFont::Normal, true);
    fp->setObjectName("fingerprint");
    QFont mono = fp->font();
    mono.setFamily("monospace");
    mono.setStyleHint(QFont::Monospace);
    fp->setFont(mono);
    fp->setTextInteractionFlags(Qt::TextSelectableByMouse);
    rv->addWidget(fp);
    auto* how = text(result_, T::check_help, 12);
    paint_text(how, desk_colour(Role::dim, this));
    rv->addWidget(how);
    auto* trust = new QPushButton(q(T::trust_label), result_);
    trust->setObjectName("trust");
    trust->setAutoDefault(false);
    trust->setEnabled(v.trust_enabled);
    trust->setToolTip(q(T::trust_help));
    trust->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(trust, &QPushButton::clicked, this, [this] { add_.trust(); });
    rv->addWidget(trust);
  } else if (v.result != R::none) {
    auto* reached = text(result_, v.reached, 14, true, QFont::DemiBold, true);
    reached->setObjectName("reached");
    rv->addWidget(reached);
  }
  note_->setText(q(v.note));
  note_->setVisible(!v.note.empty());
  paint_text(note_, desk_colour(Role::accent, this));
  spinner_->setVisible(v.spinner);
  test_->setEnabled(v.test_enabled);
  add_button_->setEnabled(v.add_enabled);
  add_button_->setToolTip(q(v.add_help));
}

}  // namespace tolvo::companion
