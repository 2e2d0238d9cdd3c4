#include "Tolvo_Companion/app/desk/connections_card.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/desk/desk_theme.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/shell/look.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {

// Runs t, then done on the executor unless the card went meanwhile.
Task<void> then(Task<void> t, std::weak_ptr<bool> alive, std::function<void()> done) {
  co_await t;
  if (alive.lock()) done();
}

Task<void> then_ok(Task<bool> t, std::weak_ptr<bool> alive, std::function<void(bool)> done) {
  bool ok = co_await t;
  if (alive.lock()) done(ok);
}

}  // namespace

struct ConnectionsCard::Parts {
  QLabel *unavailable, *note;
  QWidget* sections;
  QLabel *target, *domain, *reason;
  QLineEdit *hostname, *token;
  QLabel* problem;
  QPushButton *save, *remove;
  QProgressBar* spinner;
  QCheckBox* quick;
  QLabel *quick_line, *quick_note, *tailscale;
};

ConnectionsCard::ConnectionsCard(ShellContext& ctx, QWidget* parent)
    : QWidget(parent), ctx_(ctx), tunnel_(ctx.requests), parts_(std::make_unique<Parts>()) {
  Parts& p = *parts_;
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 36, 0, 0);
  col->setSpacing(8);
  auto* title = card_title(this, "Connections");
  col->addWidget(title);
  col->addWidget(text(this, Connections::about, 15));
  p.unavailable = text(this, Connections::unavailable, 15);
  p.unavailable->setObjectName("unavailable");
  col->addWidget(p.unavailable);

  p.sections = new QWidget(this);
  p.sections->setObjectName("sections");
  auto* sv = new QVBoxLayout(p.sections);
  sv->setContentsMargins(0, 0, 0, 0);
  sv->setSpacing(6);
  auto heading = [&](std::string_view t, std::string_view about) {
    auto* h = text(p.sections, t, 17, false, QFont::DemiBold, true);
    h->setContentsMargins(0, 10, 0, 0);
    sv->addWidget(h);
    sv->addWidget(text(p.sections, about, 14));
  };
  heading("Your own domain", Connections::domain_about);
  p.target = named(text(p.sections, "", 14, true, QFont::Medium), "target");
  p.target->setTextInteractionFlags(Qt::TextSelectableByMouse);
  sv->addWidget(p.target);
  p.domain = named(text(p.sections, "", 14, true, QFont::Medium), "domain");
  sv->addWidget(p.domain);
  p.reason = named(text(p.sections, "", 13), "reason");
  p.reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
  sv->addWidget(p.reason);
  auto* form = new QFormLayout;
  p.hostname = new QLineEdit(p.sections);
  p.hostname->setObjectName("hostname");
  p.hostname->setPlaceholderText(q(Connections::example_host));
  p.hostname->setToolTip("The public hostname your Cloudflare tunnel serves this Mac on.");
  p.token = new QLineEdit(p.sections);
  p.token->setObjectName("token");
  p.token->setEchoMode(QLineEdit::Password);
  p.token->setToolTip("From the tunnel's page in Cloudflare. It goes into this Mac's Keychain and is never shown again.");
  form->addRow("Hostname", p.hostname);
  form->addRow("Cloudflare tunnel token", p.token);
  sv->addLayout(form);
  p.problem = named(text(p.sections, "", 13), "problem");
  sv->addWidget(p.problem);
  p.save = link_button(p.sections, "Save");
  p.save->setObjectName("save");
  p.save->setToolTip("Starts the tunnel with this hostname and token.");
  p.remove = link_button(p.sections, "Remove");
  p.remove->setObjectName("remove");
  p.remove->setToolTip("Stops the tunnel and forgets its token.");
  p.spinner = new QProgressBar(p.sections);
  p.spinner->setRange(0, 0);
  p.spinner->setMaximumSize(60, 10);
  p.spinner->setTextVisible(false);
  sv->addWidget(row(p.sections, 16, {p.save, p.remove, p.spinner, new QWidget}, 3));

  auto* quick_title = text(p.sections, "Quick tunnel", 17, false, QFont::DemiBold, true);
  quick_title->setContentsMargins(0, 10, 0, 0);
  p.quick = new QCheckBox(p.sections);
  p.quick->setObjectName("quick");
  p.quick->setAccessibleName("Quick tunnel");
  p.quick->setToolTip("Turns the quick tunnel on or off.");
  sv->addWidget(row(p.sections, 12, {quick_title, p.quick}, 0));
  sv->addWidget(text(p.sections, Connections::quick_about, 14));
  p.quick_line = named(text(p.sections, "", 14, true, QFont::Medium), "quick_line");
  sv->addWidget(p.quick_line);
  p.quick_note = named(text(p.sections, "", 14), "quick_note");
  sv->addWidget(p.quick_note);
  heading("Tailscale", Connections::tailscale_about);
  p.tailscale = named(text(p.sections, "", 14, true, QFont::Medium), "tailscale");
  sv->addWidget(p.tailscale);
  col->addWidget(p.sections);

  p.note = named(text(this, "", 14), "note");
  col->addWidget(p.note);
  col->addStretch(1);

  connect(p.hostname, &QLineEdit::textEdited, this, [this] {
    edited_ = true;
    show_state();
  });
  connect(p.token, &QLineEdit::textEdited, this, [this] { show_state(); });
  connect(p.save, &QPushButton::clicked, this, [this] { save(); });
  connect(p.remove, &QPushButton::clicked, this, [this] {
    QTimer::singleShot(0, this, [this] { ask_remove(); });
  });
  connect(p.quick, &QCheckBox::clicked, this, [this](bool on) {
    parts_->quick->setChecked(!on);  // follows the bridge, not the click
    ctx_.bridge.spawn(then_ok(tunnel_.send(Connections::quick(on), on ? "The quick tunnel did not turn on."
                                                                      : "The quick tunnel did not turn off."),
                              alive_, [](bool) {}));
  });
  std::weak_ptr<bool> alive = alive_;
  tunnel_.on_change([this, alive] {
    if (alive.lock()) show_state();
  });
  show_state();
}

ConnectionsCard::~ConnectionsCard() { tunnel_.on_change({}); }

void ConnectionsCard::show_state() {
  Parts& p = *parts_;
  const auto& s = tunnel_.state();
  p.unavailable->setVisible(tunnel_.unavailable());
  p.sections->setVisible(!tunnel_.unavailable() && s.has_value());
  p.note->setText(q(tunnel_.note()));
  p.note->setVisible(!tunnel_.note().empty());
  paint_text(p.note, desk_colour(Role::accent, this));
  if (!s) return;
  p.target->setText(q(Connections::target_line(*s)));
  paint_text(p.target, desk_colour(Role::accent, this));
  p.domain->setText(q(Connections::domain_line(*s)));
  paint_text(p.domain, desk_colour(s->status == "up"        ? Role::good
                                   : s->status == "refused" ? Role::danger
                                                            : Role::dim,
                                   this));
  std::string reason = Connections::reason(*s);
  p.reason->setText(q(reason));
  p.reason->setVisible(s->status == "refused" && !reason.empty());
  if (!edited_ && p.hostname->text().toStdString() != s->hostname) p.hostname->setText(q(s->hostname));
  p.token->setPlaceholderText(s->token ? "Kept in the Keychain. Paste a new one to replace it."
                                       : "Cloudflare tunnel token");
  std::string host = p.hostname->text().toStdString(), token = p.token->text().toStdString();
  auto problem = Connections::problem(host, token, s->token);
  bool show_problem = problem && (edited_ || !token.empty());
  p.problem->setText(show_problem ? q(*problem) : QString());
  p.problem->setVisible(show_problem);
  paint_text(p.problem, desk_colour(Role::accent, this));
  p.save->setEnabled(!tunnel_.busy() && !problem && (edited_ || !token.empty()));
  p.remove->setVisible(!s->hostname.empty() || s->token);
  p.remove->setEnabled(!tunnel_.busy());
  p.spinner->setVisible(tunnel_.busy());
  p.quick->setChecked(s->quick);
  p.quick->setEnabled(!tunnel_.busy());
  p.quick_line->setText(q(Connections::quick_line(*s)));
  paint_text(p.quick_line, desk_colour(!s->quick                    ? Role::dim
                                       : s->quick_status == "up"      ? Role::good
                                       : s->quick_status == "refused" ? Role::danger
                                                                      : Role::dim,
                                       this));
  std::string qn = Connections::quick_note(*s);
  p.quick_note->setText(q(qn));
  p.quick_note->setVisible(!qn.empty());
  p.tailscale->setText(q(Connections::tailscale_line(*s)));
  paint_text(p.tailscale, desk_colour(s->tailscale.empty() ? Role::dim : Role::good, this));
}

void ConnectionsCard::bridge_changed() { poll(); }

void ConnectionsCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  poll();
}

void ConnectionsCard::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  ++round_;  // the scheduled read finds a later round and stops
}

// One read while shown and the bridge is ready, then the next 5 s after it ended.
void ConnectionsCard::poll() {
  if (polling_ || !isVisible() || !ctx_.bridge.state().ready) return;
  polling_ = true;
  uint64_t round = ++round_;
  std::weak_ptr<bool> alive = alive_;
  ctx_.bridge.spawn(then(tunnel_.refresh(), alive, [this, round] {
    polling_ = false;
    QTimer::singleShot(5000, this, [this, round] {
      if (round == round_) poll();
    });
  }));
}

void ConnectionsCard::save() {
  Parts& p = *parts_;
  auto body = Connections::save(p.hostname->text().toStdString(), p.token->text().toStdString());
  p.token->clear();
  ctx_.bridge.spawn(then_ok(tunnel_.send(body, "The domain was not saved."), alive_, [this](bool ok) {
    if (ok) edited_ = false;
    show_state();
  }));
}

void ConnectionsCard::ask_remove() {
  QPushButton* confirm = nullptr;
  auto* box = question(this, "Remove your own domain?",
                       "The tunnel stops and its token leaves this Mac's Keychain. Your devices use the other paths.",
                       "Remove", true, &confirm);
  alert_ = box;
  connect(box, &QMessageBox::finished, this, [this, box, confirm] {
    alert_ = nullptr;
    box->deleteLater();
    if (box->clickedButton() != confirm) return;
    ctx_.bridge.spawn(then_ok(tunnel_.send(Connections::remove(), "The domain was not removed."), alive_, [this](bool ok) {
      if (!ok) return;
      parts_->hostname->clear();
      parts_->token->clear();
      edited_ = false;
      show_state();
    }));
  });
  box->open();
}

namespace {
const bool registered = register_card<ConnectionsCard>(160, "Connections");
}  // namespace

}  // namespace tolvo::companion
