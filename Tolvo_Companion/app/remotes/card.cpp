#include <QShowEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/app/remotes/views.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"
#include "Tolvo_Companion/core/theme/theme.hpp"

namespace tolvo::companion {

using namespace kit;
namespace T = RemoteTexts;

namespace {
const bool registered = register_card<RemotesCard>(240, "Remote desktops");
}  // namespace

RemotesCard::RemotesCard(ShellContext& ctx, QWidget* parent) : SheetCard(ctx, parent), remotes_(ctx.requests) {
  auto* col = new QVBoxLayout(this);
  col->setContentsMargins(0, 36, 0, 0);
  col->setSpacing(0);
  auto* title = card_title(this, T::card_title);
  title->setObjectName("title");
  col->addWidget(title);
  col->addSpacing(10);
  auto* intro = text(this, T::card_intro, 15);
  intro->setObjectName("intro");
  paint_text(intro, desk_colour(Role::dim, this));
  col->addWidget(intro);
  rows_ = box(this, "rows", 0, 8);
  col->addWidget(rows_);
  col->addSpacing(14);
  auto* add = link_button(this, T::add_label);
  add->setObjectName("add");
  add->setToolTip(q(T::add_help));
  paint_text(add, desk_colour(Role::accent, this));
  connect(add, &QPushButton::clicked, this, [this] { open_add(); });
  col->addWidget(add);
  col->addStretch(1);
  std::weak_ptr<bool> alive = alive_;
  remotes_.on_change([this, alive] {
    if (!alive.lock()) return;
    rebuild();
    if (sheet_) sheet_->rebuild();
  });
  rebuild();
}

RemotesCard::~RemotesCard() {
  alive_.reset();
  remotes_.on_change({});
}

// One read each time the card is shown, and again when the bridge comes up while it is.
void RemotesCard::read() {
  if (!isVisible() || !ready_) return;
  shown_ = std::make_unique<Scope>(ctx_.requests.executor());
  shown_->spawn(remotes_.refresh());
}

void RemotesCard::bridge_changed() {
  bool ready = ctx_.bridge.state().ready;
  if (ready == ready_) return;
  ready_ = ready;
  read();
}

void RemotesCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (e->spontaneous()) return;
  ready_ = ctx_.bridge.state().ready;
  read();
}

void RemotesCard::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  if (!e->spontaneous()) shown_.reset();
}

void RemotesCard::rebuild() {
  clear(rows_);
  const RemotesCardView v = remotes_card(remotes_.state());
  rows_->setVisible(!v.rows.empty());
  for (const auto& r : v.rows) {
    auto* w = new QWidget(rows_);
    w->setObjectName("row");
    w->setStyleSheet(QString("QWidget#row { border-top: 1px solid %1; }").arg(desk_colour(Role::line, this).name()));
    auto* name = text(w, r.name, 17, false, QFont::Normal, true);
    name->setObjectName("name");
    auto* line = text(w, r.line, 13, false);
    line->setObjectName("line");
    paint_text(line, desk_colour(Role::dim, this));
    auto* lines = new QWidget(w);
    auto* lv = new QVBoxLayout(lines);
    lv->setContentsMargins(0, 0, 0, 0);
    lv->setSpacing(2);
    lv->addWidget(name);
    lv->addWidget(line);
    auto* remove = link_button(w, T::remove_label);
    remove->setObjectName("remove");
    remove->setToolTip(q(T::remove_help));
    remove->setEnabled(r.remove_enabled);
    paint_text(remove, desk_colour(Role::accent, this));
    std::string id = r.id;
    connect(remove, &QPushButton::clicked, this, [this, id] {
      // After the button's own action has returned.
      QTimer::singleShot(0, this, [this, id] {
        for (const auto& d : remotes_.state().list)
          if (d.id == id) return ask_remove(d);
      });
    });
    auto* h = new QHBoxLayout(w);
    h->setContentsMargins(0, 12, 0, 12);
    h->setSpacing(12);
    h->addWidget(lines);
    h->addStretch(1);
    h->addWidget(remove);
    rows_->layout()->addWidget(w);
  }
}

void RemotesCard::ask_remove(const CompanionRemote& r) {
  QPushButton* confirm = nullptr;
  // "Cancel" is the default: Return cancels, and the removal needs a click.
  auto* box = question(this, T::remove_title, T::remove_message, "Remove", true, &confirm);
  alert_ = box;
  connect(box, &QMessageBox::finished, this, [this, box, confirm, r] {
    alert_ = nullptr;
    box->deleteLater();
    if (box->clickedButton() == confirm) remotes_.spawn(remotes_.remove(r));
  });
  box->open();
}

void RemotesCard::open_add() {
  remotes_.set_note("");
  remotes_.clear_found();
  if (sheet_) sheet_->deleteLater();
  sheet_ = new AddRemoteSheet(remotes_, this);
  connect(sheet_, &QDialog::finished, sheet_, &QObject::deleteLater);
  sheet_->open();
}

}  // namespace tolvo::companion
