#include "Tolvo_Companion/app/hosts/hosts_card.hpp"

#include <QDir>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "Tolvo_Companion/app/hosts/setup_sheet.hpp"
#include "Tolvo_Companion/app/hosts/sign_in_sheet.hpp"
#include "Tolvo_Companion/app/shell/clipboard.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {

const bool registered = register_card<HostsCard>(50, "Computers");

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

}  // namespace

void ClipboardPasteboard::put_secret(const std::string& text) { copy_secret(clipboard_, text); }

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
  ready_ = ctx_.bridge.state().ready;
  hosts_->spawn(opening_checks(*hosts_, showing_));
}

void HostsCard::bridge_changed() {
  bool ready = ctx_.bridge.state().ready;
  if (ready == ready_) return;
  ready_ = ready;
  // The checks a showing card made while the bridge was down found nothing: made again.
  if (ready && showing_) hosts_->spawn(opening_checks(*hosts_, showing_));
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
  heading(body_, this, v.title, v.intro);
  gap(body_, 6);
  body_->addWidget(label(v.shells, this));
  if (!v.entries.empty()) {
    gap(body_, 8);
    for (size_t i = 0; i < v.entries.size(); ++i) body_->addWidget(entry(v.entries[i], s.hosts[i]));
  }
  if (v.note) note(body_, this, *v.note);
  add_button(body_, this, v.add, "addComputer", [this] { open_add(); });
  body_->addStretch(1);
}

QWidget* HostsCard::entry(const HostEntryView& e, const CompanionHost& host) {
  auto* w = new kit::ClickRow(this, {});
  w->setCursor(Qt::ArrowCursor);
  w->setObjectName(q("host:" + e.target));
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
      b->setObjectName(q("action:" + a.id));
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
    auto fraction = v.bar == SandboxRowView::determinate ? std::optional<double>(v.value) : std::nullopt;
    col->addWidget(progress(w, "imageBar", fraction, 320));
  }
  if (!v.buttons.empty()) {
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(14);
    for (const auto& b : v.buttons) {
      auto* p = plain_button(Line{b.title, Role::accent, 13, true, b.help}, w, [this, id = b.id, host] { act(id, host); });
      p->setObjectName(q("row:" + b.id));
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
  confirm(update_confirmation(host, hosts_->state().bridge), "updateConfirmation", QMessageBox::AcceptRole,
          [this, host] { hosts_->spawn(hosts_->update_bridge(host)); });
}

void HostsCard::confirm_remove(CompanionHost host) {
  confirm(removal_confirmation(host), "removeConfirmation", QMessageBox::DestructiveRole,
          [this, host] { hosts_->spawn(hosts_->remove(host)); });
}

// A question whose default is Cancel; only its confirm button acts.
void HostsCard::confirm(const Confirmation& c, const char* name, QMessageBox::ButtonRole role,
                        std::function<void()> action) {
  auto* box = new QMessageBox(this);
  box->setObjectName(name);
  box->setText(q(c.title));
  box->setInformativeText(q(c.message));
  auto* yes = box->addButton(q(c.confirm), role);
  auto* no = box->addButton("Cancel", QMessageBox::RejectRole);
  box->setDefaultButton(no);
  QObject::connect(box, &QMessageBox::finished, this, [box, yes, action = std::move(action)](int) {
    if (box->clickedButton() == yes) action();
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
