#include "Tolvo_Companion/app/hosts/views.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QTimer>
#include <QToolButton>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "Tolvo_Companion/app/accounts/widgets.hpp"
#include "Tolvo_Companion/app/shell/clipboard.hpp"

namespace tolvo::companion {

using view::clear;
using view::gap;
using view::label;
using view::plain_button;
using view::qs;

namespace {

const bool registered = register_card({50, "Computers", [](ShellContext& ctx, QWidget* parent) -> QWidget* {
                                         return new HostsCard(ctx, parent);
                                       }});

// The account this companion runs as: the bridge it talks to runs as that user too, and so do
// its SSH sign-ins. Not getlogin(), which names the session's first user under su.
std::string login_name() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name)
    return found->pw_name;
  if (const char* u = std::getenv("USER")) return u;
  return "";
}

QPushButton* button(const QString& text, QWidget* parent, std::function<void()> action, const std::string& help = "") {
  auto* b = new QPushButton(text, parent);
  // Return presses only the button a sheet names its default, never one that had the focus.
  b->setAutoDefault(false);
  if (!help.empty()) b->setToolTip(qs(help));
  QObject::connect(b, &QPushButton::clicked, b, [action = std::move(action)] { action(); });
  return b;
}

// A sheet of fixed width takes the height its wrapped lines need, once they are laid out.
void fit(QDialog* d) {
  QTimer::singleShot(0, d, [d] { d->adjustSize(); });
}

// A small spinner: a busy bar of its own size.
QWidget* spinner(QWidget* parent) {
  auto* p = new QProgressBar(parent);
  p->setObjectName("spinner");
  p->setRange(0, 0);
  p->setFixedSize(16, 16);
  p->setTextVisible(false);
  return p;
}

void add_lines(QVBoxLayout* into, const std::vector<std::string>& texts, Role ink, QWidget* parent, const char* name) {
  for (const auto& t : texts) {
    auto* l = label(Line{t, ink, 13}, parent);
    l->setObjectName(name);
    into->addWidget(l);
  }
}

// The replace question: Cancel is the default; only Replace replaces.
QMessageBox* replace_question(const ReplaceAsk& ask, QWidget* parent, std::function<void(ReplaceAsk)> replace,
                              std::function<void()> closed) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("replaceQuestion");
  box->setText(qs(ask.question));
  box->setInformativeText(qs(std::string(ReplaceWords::message)));
  auto* yes = box->addButton(qs(std::string(AccountCopy::replace)), QMessageBox::DestructiveRole);
  auto* no = box->addButton("Cancel", QMessageBox::RejectRole);
  box->setDefaultButton(no);
  QObject::connect(box, &QMessageBox::finished, box, [box, yes, ask, replace, closed](int) {
    bool chosen = box->clickedButton() == yes;
    closed();
    if (chosen) replace(ask);
    box->deleteLater();
  });
  box->open();
  return box;
}

// A column of check boxes for a picker.
void add_boxes(QVBoxLayout* into, const std::vector<PickBox>& boxes, QWidget* parent,
               std::function<void(const std::string&, bool)> toggled, bool read_only = false) {
  for (const auto& b : boxes) {
    auto* c = new QCheckBox(qs(b.label), parent);
    c->setObjectName(qs("pick:" + b.id));
    c->setChecked(b.checked);
    c->setEnabled(b.enabled && !read_only);
    if (!b.help.empty()) c->setToolTip(qs(b.help));
    QObject::connect(c, &QCheckBox::toggled, c, [id = b.id, toggled](bool on) { toggled(id, on); });
    into->addWidget(c);
  }
}

QWidget* agent_picker_widget(const AgentPickerView& v, QWidget* parent, std::function<void(const std::string&, bool)> toggled,
                             bool read_only) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  col->addWidget(label(v.line, w));
  if (v.all_there) {
    col->addWidget(label(*v.all_there, w));
    return w;
  }
  col->addSpacing(4);
  col->addWidget(label(Line{"Install there", Role::ink, 13, true}, w));
  add_boxes(col, v.boxes, w, std::move(toggled), read_only);
  if (v.foot) col->addWidget(label(*v.foot, w));
  return w;
}

QWidget* account_picker_widget(const AccountPickerView& v, Accounts& accounts, QWidget* parent,
                               std::function<void(const std::string&, bool)> toggled, bool read_only) {
  auto* w = new QWidget(parent);
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  col->addWidget(label(v.heading, w));
  if (v.empty) col->addWidget(label(*v.empty, w));
  for (const auto& r : v.rows) {
    auto* line = new QHBoxLayout;
    line->setSpacing(10);
    auto* c = new QCheckBox(qs(r.box.label), w);
    c->setObjectName(qs("pick:" + r.box.id));
    c->setChecked(r.box.checked);
    c->setEnabled(r.box.enabled && !read_only);
    QObject::connect(c, &QCheckBox::toggled, c, [id = r.box.id, toggled](bool on) { toggled(id, on); });
    line->addWidget(c);
    if (r.making) {
      line->addWidget(spinner(w));
      line->addWidget(label(Line{"Finish in the browser", Role::dim, 12}, w, false));
    } else if (r.make_token) {
      const std::string id = r.box.id;
      line->addWidget(plain_button(Line{"Make a token", Role::accent, 12, true, std::string(kMakeTokenHelp)}, w,
                                   [&accounts, id, toggled] {
                                     for (const auto& a : accounts.state().list)
                                       if (a.id == id)
                                         accounts.spawn(make_token_and_choose(
                                             accounts, a, [toggled](const std::string& got) { toggled(got, true); }));
                                   }));
    }
    line->addStretch(1);
    col->addLayout(line);
    if (r.note) col->addWidget(label(*r.note, w));
  }
  for (const auto& n : v.shared) col->addWidget(label(n, w));
  col->addWidget(label(v.foot, w));
  return w;
}

// A picker's toggle for one of a flow's chosen sets.
template <class Flow>
std::function<void(const std::string&, bool)> toggler(std::weak_ptr<Flow> weak, std::set<std::string> Flow::*set) {
  return [weak, set](const std::string& id, bool on) {
    if (auto f = weak.lock()) {
      toggle((*f).*set, id, on);
      f->changed();
    }
  };
}

// The model's progress lines and note under a sheet's body.
void add_steps_and_note(QVBoxLayout* into, const HostsState& s, QWidget* parent) {
  add_lines(into, s.steps, Role::dim, parent, "step");
  if (!s.note.empty()) {
    auto* note = label(Line{s.note, Role::accent, 13}, parent);
    note->setObjectName("note");
    into->addWidget(note);
  }
}

// The sudo sheet and the replace question a flow asks for, each shown once while it is set.
template <class Flow>
void present_asks(QWidget* over, const std::shared_ptr<Flow>& flow, SudoSheetView*& sudo, QMessageBox*& replace) {
  std::weak_ptr<Flow> weak = flow;
  if (flow->sudo && !sudo) {
    sudo = new SudoSheetView(flow->sudo->host, flow->sudo->purpose, [&sudo, weak](std::optional<std::string> password) {
      auto* shown = sudo;
      sudo = nullptr;
      if (shown) shown->deleteLater();
      if (auto f = weak.lock()) f->sudo_answered(std::move(password));
    }, over);
    sudo->open();
  }
  if (flow->replacing && !replace) {
    replace = replace_question(*flow->replacing, over,
                               [weak](ReplaceAsk ask) {
                                 if (auto f = weak.lock()) f->replace(std::move(ask));
                               },
                               [&replace, weak] {
                                 replace = nullptr;
                                 if (auto f = weak.lock()) f->replacing.reset();
                               });
  }
}

}  // namespace

std::optional<std::string> DialogKeyChooser::choose(QWidget* parent) {
  QFileDialog d(parent, "Choose the private key this computer accepts.", QDir::homePath() + "/.ssh");
  d.setFileMode(QFileDialog::ExistingFile);
  d.setFilter(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
  d.setLabelText(QFileDialog::LookIn, "Choose the private key this computer accepts.");
  if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
  return QFileInfo(d.selectedFiles().front()).absoluteFilePath().toStdString();
}

void ClipboardPasteboard::put_secret(const std::string& text) { copy_secret(clipboard_, text); }

// The sudo sheet.

SudoSheetView::SudoSheetView(CompanionHost host, SudoPurpose purpose, std::function<void(std::optional<std::string>)> done,
                             QWidget* parent)
    : QDialog(parent), sheet_{std::move(host), std::move(purpose), "", std::move(done)} {
  setObjectName("sudoSheet");
  setWindowTitle(qs(sheet_.title()));
  setFixedWidth(kSudoSheetWidth);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(14);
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
  confirm_ = button(qs(std::string(sheet_.purpose.button())), this, [this] {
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

// The add-computer sheet.

AddComputerSheetView::AddComputerSheetView(std::shared_ptr<AddComputer> flow, KeyChooser& chooser, QWidget* parent)
    : QDialog(parent), flow_(std::move(flow)), chooser_(chooser) {
  setObjectName("addComputer");
  setWindowTitle("Add a computer");
  setFixedWidth(AddComputer::kWidth);
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(24, 24, 24, 24);
  col->setSpacing(14);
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
    e->setToolTip(qs(help));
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
    ways_[i] = new QRadioButton(qs(std::string(ComputerForm::label(s))), ways);
    ways_[i]->setObjectName(qs("signIn:" + std::string(ComputerForm::raw(s))));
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
    if (e->text().toStdString() != v) e->setText(qs(v));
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
    menu->addAction(qs(h), this, [this, h] {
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

// The setup sheet.

HostSetupSheetView::HostSetupSheetView(std::shared_ptr<HostSetupFlow> flow, QWidget* parent)
    : QDialog(parent), flow_(std::move(flow)) {
  setObjectName("setupSheet");
  setWindowTitle(qs(flow_->title()));
  setFixedWidth(HostSetupFlow::kWidth);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  body_->setSpacing(14);
  flow_->changed = [this] { rebuild(); };
  flow_->shown();
  if (flow_->setup.part == HostSetup::Part::accounts) flow_->accounts().spawn(flow_->accounts().refresh());
  rebuild();
}

HostSetupSheetView::~HostSetupSheetView() { flow_->changed = [] {}; }

void HostSetupSheetView::rebuild() {
  clear(body_);
  const auto& s = flow_->hosts().state();
  auto* title = label(Line{flow_->title(), Role::ink, 24}, this);
  title->setObjectName("sheetTitle");
  body_->addWidget(title);
  std::weak_ptr<HostSetupFlow> weak = flow_;
  if (flow_->setup.part == HostSetup::Part::agents) {
    if (flow_->there) {
      body_->addWidget(agent_picker_widget(agent_picker(*flow_->there, flow_->agents), this,
                                           toggler(weak, &HostSetupFlow::agents), false));
    } else if (flow_->reading()) {
      auto* row = new QHBoxLayout;
      row->setSpacing(8);
      row->addWidget(spinner(this));
      row->addWidget(label(Line{"Reading what is there\u2026", Role::ink, 13}, this), 1);
      body_->addLayout(row);
    }
  } else {
    body_->addWidget(account_picker_widget(
        account_picker(flow_->accounts().state(), flow_->copying, flow_->setup.host.name), flow_->accounts(), this,
        toggler(weak, &HostSetupFlow::copying), false));
  }
  add_steps_and_note(body_, s, this);
  auto* row = new QHBoxLayout;
  row->addWidget(button("Close", this, [this] { reject(); }));
  row->addStretch(1);
  if (s.busy) row->addWidget(spinner(this));
  QPushButton* go;
  if (flow_->setup.part == HostSetup::Part::agents) {
    go = button("Install", this, [this] { flow_->install(""); }, flow_->install_help());
    go->setEnabled(flow_->can_install());
  } else {
    go = button("Copy", this, [this] { flow_->copy(flow_->copy_list(), false); }, flow_->copy_help());
    go->setEnabled(flow_->can_copy());
  }
  go->setObjectName("go");
  go->setDefault(true);
  row->addWidget(go);
  body_->addLayout(row);
  present_asks(this, flow_, sudo_, replace_);
  fit(this);
}

void HostSetupSheetView::reject() { flow_->close(); }

// The sign-in sheet.

HostSignInSheetView::HostSignInSheetView(std::shared_ptr<HostSignInRun> run, QWidget* parent)
    : QDialog(parent), run_(std::move(run)) {
  setObjectName("signInSheet");
  setWindowTitle(qs(HostSignIn::heading(run_->host.name)));
  setFixedWidth(HostSignInRun::kWidth);
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(24, 24, 24, 24);
  body_->setSpacing(14);
  run_->changed = [this] { rebuild(); };
  run_->load();
  rebuild();
}

HostSignInSheetView::~HostSignInSheetView() { run_->changed = [] {}; }

void HostSignInSheetView::rebuild() {
  // Typing a code must not lose its field.
  bool typing = focusWidget() && focusWidget()->objectName() == "pasted";
  clear(body_);
  auto& r = *run_;
  const auto& s = r.hosts_state();
  auto* title = label(Line{HostSignIn::heading(r.host.name), Role::ink, 24}, this);
  title->setObjectName("sheetTitle");
  body_->addWidget(title);
  body_->addWidget(label(Line{HostSignIn::intro(r.host.name), Role::dim, 13}, this));
  auto busy_line = [&](const std::string& text, const char* name) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(spinner(this));
    auto* l = label(Line{text, Role::ink, 13}, this);
    l->setObjectName(name);
    row->addWidget(l, 1);
    return row;
  };
  if (r.tool) {
    const std::string tool = *r.tool;
    auto* flow = new QVBoxLayout;
    flow->setSpacing(10);
    auto* t = label(Line{HostSignIn::title(tool), Role::ink, 17, true}, this);
    t->setObjectName("toolTitle");
    flow->addWidget(t);
    switch (r.step.kind) {
      case HostSignInStep::starting:
        flow->addLayout(busy_line("Starting the sign-in on " + r.host.name + "\u2026", "starting"));
        break;
      case HostSignInStep::waiting: {
        const auto st = r.step.state;
        auto* steps = label(Line{HostSignIn::steps(st), Role::ink, 13}, this);
        steps->setObjectName("signInSteps");
        flow->addWidget(steps);
        if (st.url) {
          auto* row = new QHBoxLayout;
          row->setSpacing(10);
          auto* open = button("Open the sign-in page", this, [this, st] {
            run_->copy_code(st);
            run_->open_page(st);
          });
          open->setObjectName("openPage");
          row->addWidget(open);
          auto* host = label(Line{HostSignIn::page_host(*st.url), Role::dim, 12}, this, false);
          host->setObjectName("pageHost");
          row->addWidget(host);
          row->addStretch(1);
          flow->addLayout(row);
        }
        if (!st.code.empty()) {
          auto* row = new QHBoxLayout;
          row->setSpacing(12);
          auto* code = label(Line{st.code, Role::ink, 22, true}, this, false);
          code->setObjectName("code");
          code->setFont(QFont("monospace"));
          code->setTextInteractionFlags(Qt::TextSelectableByMouse);
          row->addWidget(code);
          auto* copy = button(r.copied ? "Copied" : "Copy", this, [this, st] { run_->copy_code(st); });
          copy->setObjectName("copy");
          row->addWidget(copy);
          row->addStretch(1);
          flow->addLayout(row);
        }
        if (st.paste) {
          auto* row = new QHBoxLayout;
          row->setSpacing(8);
          auto* field = new QLineEdit(qs(r.pasted), this);
          field->setObjectName("pasted");
          field->setPlaceholderText("Paste the page's code");
          auto* send = button("Send code", this, [this] { run_->send(); });
          send->setObjectName("sendCode");
          send->setDefault(true);
          send->setEnabled(r.can_send());
          QObject::connect(field, &QLineEdit::textEdited, this, [this, send](const QString& text) {
            run_->pasted = text.toStdString();
            send->setEnabled(run_->can_send());
          });
          QObject::connect(field, &QLineEdit::returnPressed, this, [this] { run_->send(); });
          row->addWidget(field, 1);
          row->addWidget(send);
          flow->addLayout(row);
          if (typing) field->setFocus();
        }
        std::string failure = !r.line.empty() ? r.line : st.message;
        if (!failure.empty()) {
          auto* l = label(Line{failure, Role::accent, 13}, this);
          l->setObjectName("failure");
          flow->addWidget(l);
        }
        auto* wait = new QHBoxLayout;
        wait->setSpacing(8);
        wait->addWidget(spinner(this));
        auto* wl = label(Line{r.sending ? "Sending the code\u2026" : "Waiting for the sign-in to finish\u2026", Role::dim, 12},
                         this);
        wl->setObjectName("waiting");
        wait->addWidget(wl, 1);
        flow->addLayout(wait);
        break;
      }
      case HostSignInStep::verifying:
        flow->addLayout(busy_line(HostSignIn::verifying(tool), "verifying"));
        break;
      case HostSignInStep::done: {
        auto* l = label(Line{"\u2713 " + r.result_line, Role::good, 13}, this);
        l->setObjectName("result");
        flow->addWidget(l);
        break;
      }
      case HostSignInStep::failed: {
        auto* l = label(Line{r.step.text, Role::accent, 13}, this);
        l->setObjectName("failure");
        flow->addWidget(l);
        auto* again = button("Try again", this, [this, tool] { run_->begin(tool); });
        again->setObjectName("tryAgain");
        flow->addWidget(again, 0, Qt::AlignLeft);
        break;
      }
    }
    body_->addLayout(flow);
  } else if (r.tools) {
    for (const auto& tool : *r.tools) {
      auto* row = new view::ClickRow(this, {});
      row->setCursor(Qt::ArrowCursor);
      row->setObjectName(qs("tool:" + tool.tool));
      auto* h = new QHBoxLayout(row);
      h->setContentsMargins(0, 8, 0, 8);
      h->setSpacing(12);
      auto* col = new QVBoxLayout;
      col->setSpacing(2);
      col->addWidget(label(Line{HostSignIn::title(tool.tool), Role::ink, 15, true}, row));
      auto it = r.running.find(tool.tool);
      std::optional<HostSignInState> kept;
      if (it != r.running.end()) kept = it->second;
      auto* status = label(Line{HostSignIn::line(tool, kept), tool.can_start() ? Role::dim : Role::accent, 13}, row);
      status->setObjectName("toolLine");
      col->addWidget(status);
      h->addLayout(col, 1);
      if (r.offers(tool)) {
        auto* go = button("Sign in", row, [this, name = tool.tool] { run_->begin(name); },
                          "Runs " + HostSignIn::title(tool.tool) + "'s own sign-in on " + r.host.name +
                              ", for you to finish in this Mac's browser.");
        go->setObjectName("signIn");
        h->addWidget(go, 0, Qt::AlignTop);
      }
      body_->addWidget(row);
    }
  } else if (s.note.empty()) {
    body_->addLayout(busy_line("Reading what is there\u2026", "reading"));
  }
  if (!s.note.empty()) {
    auto* note = label(Line{s.note, Role::accent, 13}, this);
    note->setObjectName("note");
    body_->addWidget(note);
  }
  auto* row = new QHBoxLayout;
  auto* close = button(r.live() ? "Stop and close" : "Close", this, [this] { reject(); });
  close->setObjectName("close");
  row->addWidget(close);
  row->addStretch(1);
  if (r.tool) {
    QPushButton* right = r.live() ? button("Stop", this, [this] { run_->stop(); }, "Stops the sign-in there. Nothing of it is kept.")
                                  : button("Back", this, [this] { run_->back(); });
    right->setObjectName(r.live() ? "stop" : "back");
    row->addWidget(right);
  }
  body_->addLayout(row);
  fit(this);
}

void HostSignInSheetView::reject() { run_->close(); }

// The card.

HostsCard::HostsCard(ShellContext& ctx, QWidget* parent, KeyChooser* chooser)
    : QWidget(parent), ctx_(ctx), chooser_(chooser ? *chooser : own_chooser_), pasteboard_(ctx.clipboard) {
  setObjectName("computers");
  hosts_ = std::make_unique<Hosts>(ctx.requests);
  accounts_ = std::make_unique<Accounts>(
      ctx.requests, [this](const std::string& line) { return windows_.run(line); }, QDir::homePath().toStdString());
  hosts_->on_change([this] {
    rebuild();
    if (auto* a = dynamic_cast<AddComputerSheetView*>(sheet_)) a->rebuild();
    if (auto* s = dynamic_cast<HostSetupSheetView*>(sheet_)) s->rebuild();
    if (auto* s = dynamic_cast<HostSignInSheetView*>(sheet_)) s->rebuild();
    sync_sudo();
  });
  accounts_->on_change([this] {
    if (auto* a = dynamic_cast<AddComputerSheetView*>(sheet_)) a->rebuild();
    if (auto* s = dynamic_cast<HostSetupSheetView*>(sheet_)) s->rebuild();
  });
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(0, 0, 0, 0);
  body_->setSpacing(0);
  rebuild();
}

HostsCard::~HostsCard() {
  hosts_->on_change({});
  accounts_->on_change({});
  delete sheet_;
  delete sudo_;
}

void HostsCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (e->spontaneous()) return;
  showing_ = std::make_shared<int>(0);
  hosts_->spawn(opening_checks(*hosts_, showing_));
}

void HostsCard::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  if (e->spontaneous()) return;
  showing_.reset();  // the running check ends; no new one starts
}

void HostsCard::rebuild() {
  clear(body_);
  const auto& s = hosts_->state();
  auto v = hosts_card(s);
  gap(body_, 36);
  auto* title = label(v.title, this);
  title->setObjectName("title");
  body_->addWidget(title);
  gap(body_, 10);
  body_->addWidget(label(v.intro, this));
  gap(body_, 6);
  body_->addWidget(label(v.shells, this));
  if (!v.entries.empty()) {
    gap(body_, 8);
    for (size_t i = 0; i < v.entries.size(); ++i) body_->addWidget(entry(v.entries[i], s.hosts[i]));
  }
  if (v.note) {
    gap(body_, 8);
    auto* note = label(*v.note, this);
    note->setObjectName("note");
    body_->addWidget(note);
  }
  gap(body_, 14);
  auto* add = plain_button(v.add, this, [this] { open_add(); });
  add->setObjectName("addComputer");
  body_->addWidget(add, 0, Qt::AlignLeft);
  body_->addStretch(1);
}

QWidget* HostsCard::entry(const HostEntryView& e, const CompanionHost& host) {
  auto* w = new view::ClickRow(this, {});
  w->setCursor(Qt::ArrowCursor);
  w->setObjectName(qs("host:" + e.target));
  auto* row = new QHBoxLayout(w);
  row->setContentsMargins(0, 12, 0, 12);
  row->setSpacing(12);
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  auto* name = label(Line{e.name, Role::ink, 17}, w);
  name->setObjectName("hostName");
  col->addWidget(name);
  auto* line = label(e.line, w);
  line->setObjectName("hostLine");
  col->addWidget(line);
  if (e.bridge) {
    auto* b = label(*e.bridge, w);
    b->setObjectName("bridgeLine");
    col->addWidget(b);
  }
  if (!e.actions.empty()) {
    col->addSpacing(4);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(14);
    for (const auto& a : e.actions) {
      auto* b = plain_button(Line{a.title, Role::accent, 13, true, a.help}, w, [this, id = a.id, host] {
        // The sheet or confirmation opens on a later turn, after the button's own action.
        QMetaObject::invokeMethod(this, [this, id, host] { act(id, host); }, Qt::QueuedConnection);
      });
      b->setObjectName(qs("action:" + a.id));
      b->setEnabled(a.enabled);
      actions->addWidget(b);
    }
    actions->addStretch(1);
    col->addLayout(actions);
  }
  if (e.sandbox) {
    col->addSpacing(4);
    col->addWidget(sandbox_row(*e.sandbox, host));
  }
  row->addLayout(col, 1);
  auto* remove = plain_button(Line{"Remove", Role::accent, 15, true, e.remove_help}, w, [this, host] {
    QMetaObject::invokeMethod(this, [this, host] { confirm_remove(host); }, Qt::QueuedConnection);
  });
  remove->setObjectName("remove");
  remove->setEnabled(e.remove_enabled);
  row->addWidget(remove, 0, Qt::AlignTop);
  return w;
}

QWidget* HostsCard::sandbox_row(const SandboxRowView& v, const CompanionHost& host) {
  auto* w = new QWidget(this);
  w->setObjectName("sandboxRow");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(6);
  auto* status = new QHBoxLayout;
  status->setSpacing(8);
  if (v.spinner) status->addWidget(spinner(w));
  auto* line = label(v.status, w);
  line->setObjectName("dockerLine");
  status->addWidget(line, 1);
  col->addLayout(status);
  if (v.bar != SandboxRowView::none) {
    auto* bar = new QProgressBar(w);
    bar->setObjectName("imageBar");
    bar->setMaximumWidth(320);
    bar->setTextVisible(false);
    if (v.bar == SandboxRowView::determinate) {
      bar->setRange(0, 1000);
      bar->setValue(int(v.value * 1000));
    } else {
      bar->setRange(0, 0);
    }
    col->addWidget(bar);
  }
  if (!v.buttons.empty()) {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(14);
    for (const auto& b : v.buttons) {
      auto* p = plain_button(Line{b.title, Role::accent, 13, true, b.help}, w, [this, id = b.id, host] { act(id, host); });
      p->setObjectName(qs("row:" + b.id));
      p->setEnabled(v.buttons_enabled);
      buttons->addWidget(p);
    }
    buttons->addStretch(1);
    col->addLayout(buttons);
  }
  if (v.note) {
    auto* note = label(*v.note, w);
    note->setObjectName("hostNote");
    col->addWidget(note);
  }
  return w;
}

void HostsCard::act(const std::string& id, const CompanionHost& host) {
  if (id == "update") confirm_update(host);
  if (id == "agents") open_setup(host, HostSetup::Part::agents);
  if (id == "accounts") open_setup(host, HostSetup::Part::accounts);
  if (id == "signin") open_sign_in(host);
  if (id == "docker") hosts_->spawn(hosts_->install_docker(host, ""));
  if (id == "image") hosts_->spawn(hosts_->build_image(host));
  if (id == "tools") hosts_->spawn(hosts_->add_tools(host));
  if (id == "check") hosts_->spawn(hosts_->check(host));
}

void HostsCard::confirm_update(CompanionHost host) {
  auto c = update_confirmation(host, hosts_->state().bridge);
  auto* box = new QMessageBox(this);
  box->setObjectName("updateConfirmation");
  box->setText(qs(c.title));
  box->setInformativeText(qs(c.message));
  auto* yes = box->addButton(qs(c.confirm), QMessageBox::AcceptRole);
  auto* no = box->addButton("Cancel", QMessageBox::RejectRole);
  box->setDefaultButton(no);
  QObject::connect(box, &QMessageBox::finished, this, [this, box, yes, host](int) {
    if (box->clickedButton() == yes) hosts_->spawn(hosts_->update_bridge(host));
    box->deleteLater();
  });
  box->open();
}

void HostsCard::confirm_remove(CompanionHost host) {
  auto c = removal_confirmation(host);
  auto* box = new QMessageBox(this);
  box->setObjectName("removeConfirmation");
  box->setText(qs(c.title));
  box->setInformativeText(qs(c.message));
  auto* yes = box->addButton(qs(c.confirm), QMessageBox::DestructiveRole);
  auto* no = box->addButton("Cancel", QMessageBox::RejectRole);
  box->setDefaultButton(no);
  QObject::connect(box, &QMessageBox::finished, this, [this, box, yes, host](int) {
    if (box->clickedButton() == yes) hosts_->spawn(hosts_->remove(host));
    box->deleteLater();
  });
  box->open();
}

void HostsCard::close_sheet() {
  if (!sheet_) return;
  auto* s = sheet_;
  sheet_ = nullptr;
  s->hide();
  s->deleteLater();
}

void HostsCard::open_add() {
  close_sheet();
  hosts_->clear_note();
  hosts_->edit().steps.clear();
  hosts_->edit().found.reset();
  hosts_->changed();
  auto flow = std::make_shared<AddComputer>(*hosts_, *accounts_, login_name(), [this] { close_sheet(); });
  sheet_ = new AddComputerSheetView(flow, chooser_, this);
  accounts_->spawn(accounts_->refresh());
  sheet_->open();
}

void HostsCard::open_setup(const CompanionHost& host, HostSetup::Part part) {
  close_sheet();
  auto flow = std::make_shared<HostSetupFlow>(*hosts_, *accounts_, HostSetup{host, part}, [this] { close_sheet(); });
  sheet_ = new HostSetupSheetView(flow, this);
  sheet_->open();
}

void HostsCard::open_sign_in(const CompanionHost& host) {
  close_sheet();
  auto run = std::make_shared<HostSignInRun>(*hosts_, host, pasteboard_, ctx_.opener, [this] { close_sheet(); });
  sheet_ = new HostSignInSheetView(run, this);
  sheet_->open();
}

// The sudo sheet of a Docker set-up follows the model's sudo_for.
void HostsCard::sync_sudo() {
  const auto& who = hosts_->state().sudo_for;
  if (!who || sudo_) return;
  sudo_ = new SudoSheetView(*who, SudoPurpose::for_docker(), [this](std::optional<std::string> password) {
    auto host = hosts_->state().sudo_for;
    hosts_->edit().sudo_for.reset();
    auto* shown = sudo_;
    sudo_ = nullptr;
    if (shown) shown->deleteLater();
    hosts_->changed();
    if (password && host) hosts_->spawn(hosts_->install_docker(*host, std::move(*password)));
  }, this);
  sudo_->open();
}

}  // namespace tolvo::companion
