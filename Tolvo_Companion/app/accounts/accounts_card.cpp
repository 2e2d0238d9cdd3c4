#include "Tolvo_Companion/app/accounts/accounts_card.hpp"

#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QShowEvent>

#include "Tolvo_Companion/app/accounts/add_account_sheet.hpp"
#include "Tolvo_Companion/app/accounts/auto_resume_card.hpp"
#include "Tolvo_Companion/app/accounts/marks.hpp"
#include "Tolvo_Companion/app/shell/kit.hpp"
#include "Tolvo_Companion/core/accounts/order.hpp"
#include "Tolvo_Companion/core/link/bridge.hpp"

namespace tolvo::companion {

using namespace kit;

namespace {
// The desk shows the accounts card, then the auto-resume card.
const bool registered = register_card<AccountsCard>(30, "Accounts") && register_card<AutoResumeCard>(31, "Auto-resume");
}  // namespace

AccountsCard::AccountsCard(ShellContext& ctx, QWidget* parent) : QWidget(parent), ctx_(ctx) {
  setObjectName("accounts");
  model_ = std::make_unique<Accounts>(
      ctx.requests, [this](const std::string& line) { return windows_.run(line); },
      QDir::homePath().toStdString());
  model_->on_change([this] {
    rebuild();
    if (auto* add = dynamic_cast<AddAccountSheet*>(sheet_)) add->rebuild();
    if (auto* detail = dynamic_cast<AccountDetailSheet*>(sheet_)) detail->rebuild();
  });
  body_ = new QVBoxLayout(this);
  body_->setContentsMargins(0, 0, 0, 0);
  body_->setSpacing(0);
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState st) {
    if (st == Qt::ApplicationActive && isVisible()) model_->spawn(model_->refresh_all(false));
  });
  rebuild();
}

AccountsCard::~AccountsCard() { model_->on_change({}); }

// Read again when the bridge comes up or goes while the card is shown.
void AccountsCard::bridge_changed() {
  if (!shown_) return;
  bool ready = ctx_.bridge.state().ready;
  if (ready == ready_) return;
  ready_ = ready;
  model_->spawn(model_->refresh_all(false));
}

void AccountsCard::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (e->spontaneous()) return;
  ready_ = ctx_.bridge.state().ready;
  shown_ = true;
  model_->spawn(model_->refresh_all(false));
}

void AccountsCard::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  if (e->spontaneous()) return;
  shown_ = false;
  model_->cancel_reads();
}

void AccountsCard::rebuild() {
  kit::clear(body_);
  const auto& s = model_->state();
  auto v = accounts_card(s, clocks_.now(), clocks_.calendar, clocks_.locale);
  heading(body_, this, v.title, v.description);
  if (v.check) {
    gap(body_, 12);
    auto* line = new QHBoxLayout;
    line->setSpacing(12);
    auto* button = plain_button(v.check->button, this, [this] { model_->read_usage(true); });
    button->setObjectName("check");
    line->addWidget(button, 0, Qt::AlignTop);
    if (v.check->spinning) line->addWidget(label({"\u2026", Role::dim, 13}, this), 0, Qt::AlignTop);
    auto* words = label(v.check->words, this);
    words->setObjectName("checkWords");
    line->addWidget(words, 1);
    body_->addLayout(line);
  }
  if (!v.rows.empty()) {
    gap(body_, 8);
    for (const auto& r : v.rows) body_->addWidget(row(r));
  }
  if (v.empty) {
    gap(body_, 14);
    auto* empty = label(*v.empty, this);
    empty->setObjectName("empty");
    body_->addWidget(empty);
  }
  if (v.note) note(body_, this, *v.note);
  add_button(body_, this, v.add, "add", [this] { open_add(); })->setEnabled(v.add_enabled);
  if (v.order) body_->addWidget(order(*v.order));
  gap(body_, 14);
  body_->addWidget(label(v.terms, this));
  body_->addStretch(1);
}

QWidget* AccountsCard::row(const AccountRowView& r) {
  auto* w = new kit::ClickRow(this, [this, id = r.id] { open_detail(id); });
  w->setObjectName(q("row:" + r.id));
  w->setToolTip(q(r.help));
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 12, 0, 12);
  h->setSpacing(12);
  h->addWidget(mark_widget(r.provider, r.kind, 18, w), 0, Qt::AlignTop);
  auto* col = new QVBoxLayout;
  col->setSpacing(2);
  auto* title_line = new QHBoxLayout;
  title_line->setSpacing(6);
  auto* title = label({r.title, Role::ink, 17}, w, false);
  title->setObjectName("rowTitle");
  title_line->addWidget(title);
  if (r.plan) title_line->addWidget(label(*r.plan, w, false));
  title_line->addStretch(1);
  col->addLayout(title_line);
  auto* detail = label(r.detail, w);
  detail->setObjectName("rowDetail");
  col->addWidget(detail);
  if (r.readiness) col->addWidget(label(*r.readiness, w));
  col->addSpacing(4);
  auto* usage = new QVBoxLayout;
  usage->setSpacing(5);
  if (r.usage.meter) {
    auto* bar = new MeterBar(*r.usage.meter, w);
    bar->setObjectName("meter");
    usage->addWidget(bar);
  }
  for (const auto* l : {&r.usage.headline, &r.usage.reading, &r.usage.week, &r.usage.bare})
    if (*l) {
      auto* t = label(**l, w);
      t->setObjectName("usageLine");
      usage->addWidget(t);
    }
  col->addLayout(usage);
  for (const auto& n : r.notes) {
    auto* t = label(n, w);
    t->setObjectName("rowNote");
    col->addWidget(t);
  }
  h->addLayout(col, 1);
  if (r.status) {
    auto* st = label(*r.status, w);
    st->setObjectName("status");
    st->setAlignment(Qt::AlignRight | Qt::AlignTop);
    h->addWidget(st, 0, Qt::AlignTop);
  }
  h->addWidget(label({"\u203a", Role::dim, 12, true}, w, false), 0, Qt::AlignTop);
  return w;
}

void AccountsCard::save_order(std::vector<std::string> chain, std::optional<bool> auto_switch) {
  model_->spawn(model_->save_order(std::move(chain), auto_switch.value_or(model_->state().auto_switch)));
}

QWidget* AccountsCard::order(const OrderSectionView& o) {
  auto* w = new QWidget(this);
  w->setObjectName("order");
  auto* col = new QVBoxLayout(w);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  gap(col, 24);
  col->addWidget(label({"Fallback order", Role::ink, 17, true}, w));
  gap(col, 4);
  col->addWidget(label({std::string(FallbackOrder::kFooter), Role::dim, 13}, w));
  auto make_row = [this](const OrderRowView& r, QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(q("order:" + r.id));
    row->setFixedHeight(OrderSectionView::kRowHeight);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(10);
    auto* handle = label({r.on ? "\u2261" : "", Role::dim, 13, true, r.on ? "Drag to reorder." : ""}, row, false);
    handle->setFixedWidth(16);
    h->addWidget(handle);
    h->addWidget(mark_widget(r.provider, r.kind, 16, row));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(label({r.name, Role::ink, 15}, row, false));
    texts->addWidget(label({r.detail, Role::dim, 12}, row, false));
    h->addLayout(texts, 1);
    if (r.can_move_up)
      h->addWidget(plain_button({"Move up", Role::accent, 12}, row, [this, id = r.id] { save_order(OrderEdits::step(model_->state(), id, -1)); }));
    if (r.can_move_down)
      h->addWidget(plain_button({"Move down", Role::accent, 12}, row, [this, id = r.id] { save_order(OrderEdits::step(model_->state(), id, 1)); }));
    auto* on = new QCheckBox(row);
    on->setChecked(r.on);
    on->setToolTip(q(r.switch_help));
    on->setAccessibleName("In the fallback order");
    QObject::connect(on, &QCheckBox::toggled, row, [this, id = r.id](bool v) { save_order(OrderEdits::toggle(model_->state(), id, v)); });
    h->addWidget(on);
    return row;
  };
  if (o.empty) {
    gap(col, 10);
    col->addWidget(label(*o.empty, w));
  } else {
    gap(col, 8);
    auto* list = new QListWidget(w);
    list->setObjectName("orderList");
    list->setDragDropMode(QAbstractItemView::InternalMove);
    list->setFrameShape(QFrame::NoFrame);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFixedHeight(o.list_height);
    list->setContentsMargins(-OrderSectionView::kListInset, 0, -OrderSectionView::kListInset, 0);
    for (const auto& r : o.included) {
      auto* item = new QListWidgetItem(list);
      item->setSizeHint(QSize(0, OrderSectionView::kRowHeight));
      list->setItemWidget(item, make_row(r, list));
    }
    QObject::connect(list->model(), &QAbstractItemModel::rowsMoved, list,
                     [this](const QModelIndex&, int start, int, const QModelIndex&, int to) {
                       save_order(OrderEdits::drag(model_->state(), {long(start)}, long(to)));
                     });
    col->addWidget(list);
  }
  if (!o.excluded.empty()) {
    gap(col, 14);
    col->addWidget(label({"Not in the order", Role::dim, 13, true}, w));
    gap(col, 4);
    for (const auto& r : o.excluded) col->addWidget(make_row(r, w));
  }
  gap(col, 14);
  auto* line = new QHBoxLayout;
  line->setSpacing(16);
  line->addWidget(label({"Switch automatically when a limit hits", Role::ink, 15}, w, false), 1);
  auto* sw = new QCheckBox(w);
  sw->setObjectName("autoSwitch");
  sw->setChecked(o.auto_switch);
  sw->setToolTip("When a thread's account hits its usage limit, the thread continues on the first ready account in the order.");
  QObject::connect(sw, &QCheckBox::toggled, w, [this](bool v) { save_order(OrderEdits::clean(model_->state()), v); });
  line->addWidget(sw);
  col->addLayout(line);
  if (o.note) {
    gap(col, 6);
    auto* note = label(*o.note, w);
    note->setObjectName("orderNote");
    col->addWidget(note);
  }
  w->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
  return w;
}

void AccountsCard::open_add() {
  if (sheet_) return;
  model_->clear_note();
  auto* sheet = new AddAccountSheet(*model_, std::nullopt, this);
  sheet_ = sheet;
  QObject::connect(sheet, &QDialog::finished, this, [this, sheet] {
    sheet_ = nullptr;
    sheet->deleteLater();
    model_->read_usage(false);
  });
  sheet->open();
}

void AccountsCard::open_detail(const std::string& row_id) {
  if (sheet_) return;
  model_->clear_note();
  auto* sheet = new AccountDetailSheet(*model_, row_id, clocks_, this);
  sheet_ = sheet;
  QObject::connect(sheet, &QDialog::finished, this, [this, sheet] {
    sheet_ = nullptr;
    sheet->deleteLater();
  });
  sheet->open();
}

}  // namespace tolvo::companion
