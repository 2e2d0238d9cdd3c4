#include "Tolvo_Companion/app/hosts/add_computer_sheet.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QToolButton>

#include "Tolvo_Companion/app/hosts/sheet_parts.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"

namespace tolvo::companion {

using namespace kit;
using namespace hostsheet;

std::optional<std::string> DialogKeyChooser::choose(QWidget* parent) {
  QFileDialog d(parent, "Choose the private key this computer accepts.", QDir::homePath() + "/.ssh");
  d.setFileMode(QFileDialog::ExistingFile);
  d.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  d.setLabelText(QFileDialog::LookIn, "Choose the private key this computer accepts.");
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return QFileInfo(d.selectedFiles().front()).absoluteFilePath().toStdString();
}

AddComputerSheetView::AddComputerSheetView(std::shared_ptr<AddComputer> flow, KeyChooser& chooser, QWidget* parent)
    : QDialog(parent), flow_(std::move(flow)), chooser_(chooser) {
  auto* col = sheet_body(this, "addComputer", "Add a computer", AddComputer::kWidth);
  auto* title = label(Line{"Add a computer", Role::ink, 24}, this);
  title->setObjectName("sheetTitle");
  col->addWidget(title);
  build_form();
  lower_ = new QVBoxLayout;
  lower_->setSpacing(14);
  col->addLayout(lower_);
  flow_->changed = [this] { rebuild(); };
  flow_->shown();
  rebuild();
}

AddComputerSheetView::~AddComputerSheetView() { flow_->changed = [] {}; }

void AddComputerSheetView::build_form() {
  auto* box = new QWidget(this);
  auto* form = new QFormLayout(box);
  form->setContentsMargins(0, 0, 0, 0);
  auto field = [&](const char* name, const std::string& help, const QString& prompt = {}) {
    auto* e = new QLineEdit(box);
    e->setObjectName(name);
    e->setToolTip(q(help));
    e->setPlaceholderText(prompt);
    return e;
  };
  name_ = field("name", "What your phone calls it. Empty uses the computer's own name.", "Optional, such as Build server");
  form->addRow("Name", name_);
  address_ = field("host", "The computer's host name or IP address, or a Host from your ~/.ssh/config.",
                   "build.example.com or 192.168.1.20");
  config_ = new QToolButton(box);
  config_->setObjectName("config");
  config_->setText("Config");
  config_->setPopupMode(QToolButton::InstantPopup);
  config_->setToolTip("Picks a Host from your ~/.ssh/config; ssh then reads its user, port and key from there.");
  auto* host_row = new QHBoxLayout;
  host_row->addWidget(address_, 1);
  host_row->addWidget(config_);
  form->addRow("Host", host_row);
  port_ = field("port", "The SSH server's port, 22 unless it was changed.");
  form->addRow("Port", port_);
  user_ = field("user", "The account to sign in as. The bridge runs as this user there.");
  form->addRow("User", user_);
  auto* ways = new QWidget(box);
  auto* ways_col = new QVBoxLayout(ways);
  ways_col->setContentsMargins(0, 0, 0, 0);
  ways_col->setSpacing(4);
  ways->setToolTip(
      "SSH agent or config uses the keys this Mac's ssh already uses. A key file or a password is used once, to put "
      "this Mac's own key on the computer.");
  auto* group = new QButtonGroup(ways);
  for (int i = 0; i < 3; ++i) {
    auto s = ComputerForm::kSignIns[i];
    ways_[i] = new QRadioButton(q(std::string(ComputerForm::label(s))), ways);
    ways_[i]->setObjectName(q("signIn:" + std::string(ComputerForm::raw(s))));
    group->addButton(ways_[i], i);
    ways_col->addWidget(ways_[i]);
  }
  form->addRow("Sign in with", ways);
  key_row_ = new QWidget(box);
  auto* key_line = new QHBoxLayout(key_row_);
  key_line->setContentsMargins(0, 0, 0, 0);
  key_ = new QLineEdit(key_row_);
  key_->setObjectName("key");
  key_line->addWidget(key_, 1);
  key_line->addWidget(button("Choose\u2026", key_row_, [this] {
    if (auto path = chooser_.choose(this)) {
      flow_->form.key = *path;
      sync_form();
    }
  }));
  form->addRow("Key file", key_row_);
  secret_row_ = new QWidget(box);
  auto* secret_line = new QHBoxLayout(secret_row_);
  secret_line->setContentsMargins(0, 0, 0, 0);
  secret_ = new QLineEdit(secret_row_);
  secret_->setObjectName("secret");
  secret_->setEchoMode(QLineEdit::Password);
  secret_->setToolTip("Used once to put this Mac's own key on the computer. It is not saved.");
  secret_line->addWidget(secret_);
  form->addRow("Secret", secret_row_);
  terminal_ = new QCheckBox("Terminal only", box);
  terminal_->setObjectName("terminalOnly");
  terminal_->setToolTip(
      "Installs nothing there: your phone opens shells on it through this Mac, and runs no agents on it. Any system "
      "with an SSH server will do, Windows too.");
  form->addRow(QString(), terminal_);
  layout()->addWidget(box);

  QObject::connect(name_, &QLineEdit::textEdited, this, [this](const QString& t) { flow_->form.name = t.toStdString(); });
  QObject::connect(address_, &QLineEdit::textEdited, this, [this](const QString& t) { flow_->set_address(t.toStdString()); });
  QObject::connect(port_, &QLineEdit::textEdited, this, [this](const QString& t) { flow_->set_port(t.toStdString()); });
  QObject::connect(user_, &QLineEdit::textEdited, this, [this](const QString& t) { flow_->form.user = t.toStdString(); });
  QObject::connect(key_, &QLineEdit::textEdited, this, [this](const QString& t) { flow_->form.key = t.toStdString(); });
  QObject::connect(secret_, &QLineEdit::textEdited, this, [this](const QString& t) { flow_->form.secret = t.toStdString(); });
  QObject::connect(group, &QButtonGroup::idClicked, this, [this](int i) {
    flow_->set_sign_in(ComputerForm::kSignIns[i]);
    sync_form();
  });
  QObject::connect(terminal_, &QCheckBox::toggled, this, [this](bool on) { flow_->set_terminal_only(on); });
  sync_form();
}

// The form's fields as the flow holds them (after a reaction or a chosen Host).
void AddComputerSheetView::sync_form() {
  const auto& f = flow_->form;
  auto set = [](QLineEdit* e, const std::string& v) {
    if (e->text().toStdString() != v) e->setText(q(v));
  };
  set(name_, f.name);
  set(address_, f.address);
  set(port_, f.port);
  set(user_, f.user);
  set(key_, f.key);
  set(secret_, f.secret);
  for (int i = 0; i < 3; ++i) ways_[i]->setChecked(ComputerForm::kSignIns[i] == f.sign_in);
  key_row_->setVisible(f.sign_in == ComputerForm::SignIn::key);
  secret_row_->setVisible(f.sign_in != ComputerForm::SignIn::auto_);
  if (auto* form = qobject_cast<QFormLayout*>(key_row_->parentWidget()->layout())) {
    if (auto* l = form->labelForField(key_row_)) l->setVisible(key_row_->isVisibleTo(this));
    if (auto* l = qobject_cast<QLabel*>(form->labelForField(secret_row_))) {
      l->setText(f.sign_in == ComputerForm::SignIn::key ? "Passphrase" : "Password");
      l->setVisible(f.sign_in != ComputerForm::SignIn::auto_);
    }
  }
  secret_->setPlaceholderText(f.sign_in == ComputerForm::SignIn::key ? "Only if the key has one" : "");
  terminal_->setChecked(f.terminal_only);
  const auto& hosts = flow_->hosts().state().ssh_hosts;
  config_->setVisible(!hosts.empty());
  auto* menu = new QMenu(config_);
  for (const auto& h : hosts)
    menu->addAction(q(h), this, [this, h] {
      flow_->choose_config(h);
      sync_form();
    });
  delete config_->menu();
  config_->setMenu(menu);
}

QWidget* AddComputerSheetView::found_section() {
  const auto& found = *flow_->hosts().state().found;
  auto* w = new QWidget(this);
  w->setObjectName("found");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  if (found.confirm.value_or(false)) {
    auto* ask = label(Line{"This Mac hasn't seen this computer before. Check its host key:", Role::ink, 14, true}, w);
    ask->setObjectName("trustQuestion");
    col->addWidget(ask);
    auto* fp = label(Line{found.fingerprint.empty() ? "No key could be read." : found.fingerprint, Role::ink, 12}, w);
    fp->setObjectName("fingerprint");
    fp->setTextInteractionFlags(Qt::TextSelectableByMouse);
    fp->setFont(QFont("monospace"));
    col->addWidget(fp);
    col->addWidget(label(Line{"On the computer, ssh-keygen -lf /etc/ssh/ssh_host_ed25519_key.pub shows its own. Trust it "
                              "only if they match.",
                              Role::dim, 12},
                         w));
    auto* trust = button("Trust this key", w, [this] { flow_->trust(); },
                         "Nothing, not even a password, goes to the computer until you trust its key. Later connections "
                         "refuse any other key.");
    trust->setObjectName("trust");
    trust->setEnabled(flow_->can_trust());
    col->addWidget(trust, 0, Qt::AlignLeft);
    return w;
  }
  auto summary = [&](QVBoxLayout* into, QWidget* parent) {
    for (const auto& l : flow_->summary()) {
      auto* s = label(l, parent);
      s->setObjectName("summary");
      into->addWidget(s);
    }
  };
  if (!flow_->pickers()) {
    summary(col, w);
    return w;
  }
  auto* scroll = new QScrollArea(w);
  scroll->setObjectName("pickers");
  scroll->setFixedHeight(320);
  scroll->setWidgetResizable(true);
  scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  auto* inner = new QWidget(scroll);
  auto* icol = new QVBoxLayout(inner);
  icol->setContentsMargins(0, 0, 8, 0);
  icol->setSpacing(12);
  summary(icol, inner);
  bool read_only = flow_->added.has_value();
  std::weak_ptr<AddComputer> weak = flow_;
  icol->addWidget(agent_picker_widget(agent_picker(flow_->there(), flow_->agents), inner,
                                      toggler(weak, &AddComputer::agents), read_only));
  icol->addWidget(account_picker_widget(account_picker(flow_->accounts().state(), flow_->copying, flow_->computer_name()),
                                        flow_->accounts(), inner, toggler(weak, &AddComputer::copying), read_only));
  icol->addStretch(1);
  scroll->setWidget(inner);
  col->addWidget(scroll);
  return w;
}

void AddComputerSheetView::rebuild() {
  clear(lower_);
  const auto& s = flow_->hosts().state();
  auto* line = label(Line{flow_->sign_in_line(), Role::dim, 13}, this);
  line->setObjectName("signInLine");
  lower_->addWidget(line);
  if (s.found) lower_->addWidget(found_section());
  add_steps_and_note(lower_, s, this);
  auto* row = new QHBoxLayout;
  row->addWidget(button("Close", this, [this] { reject(); }));
  row->addStretch(1);
  if (s.busy) row->addWidget(spinner(this));
  auto* test = button("Test", this, [this] { flow_->test(); }, "Signs in and says what the computer is, without installing anything.");
  test->setObjectName("test");
  test->setEnabled(flow_->can_test());
  row->addWidget(test);
  QPushButton* last;
  if (!flow_->added) {
    last = button("Add", this, [this] { flow_->add(); }, flow_->add_help());
    last->setObjectName("add");
    last->setEnabled(flow_->can_add());
  } else {
    last = button("Done", this, [this] { flow_->close(); });
    last->setObjectName("done");
    last->setEnabled(!s.busy);
  }
  last->setDefault(true);
  row->addWidget(last);
  lower_->addLayout(row);
  sync_form();
  present_asks(this, flow_, sudo_, replace_);
  fit(this);
}

void AddComputerSheetView::reject() { flow_->close(); }

}  // namespace tolvo::companion
